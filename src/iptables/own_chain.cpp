// The daemon's own chains: each rewritten whole in one transaction, so that a rule the file no
// longer asks for goes with the rewrite, and nothing is written when the chain already holds
// what the file asks for.

#include "iptables/own_chain.h"

#include <map>
#include <set>
#include <span>
#include <type_traits>
#include <unordered_set>
#include <variant>

#include "iptables/batch.h"

namespace corvane::iptables {
namespace {

// A key that two exactly equal listed rules share, so that a parent chain's rules are looked
// up by it instead of compared with every wanted rule.
std::string keyText(const RuleKey& k) {
  return k.target + '\n' + k.proto + '\n' + k.source + '\n' + k.destination;
}

// Appends "VERB CHAIN WORDS...\n" to `out`, each word quoted for iptables-restore.
Status appendLine(std::string& out, std::string_view verb, std::string_view chain,
                  const std::vector<std::string>& words) {
  out += verb;
  out += ' ';
  out += chain;
  for (const std::string& w : words) {
    Result<std::string> word = RestoreWord(w);
    if (!word.ok()) return word.error();
    out += ' ';
    out += word.value();
  }
  out += '\n';
  return {};
}

size_t countJumps(const std::vector<ListedRule>& rules, std::string_view chain) {
  size_t n = 0;
  for (const ListedRule& r : rules) n += IsJumpTo(r, chain) ? 1 : 0;
  return n;
}

bool holdsRawDrop(const std::vector<ListedRule>& rules) {
  for (const ListedRule& r : rules) {
    if (IsDockersRawDrop(r)) return true;
  }
  return false;
}

// The rules of `wanted` once each, in order.
std::vector<const RuleStep*> distinct(const std::vector<RuleStep>& wanted) {
  // Each spec as one text, every word led by its length, so that no two specs share one.
  std::unordered_set<std::string> seen;
  seen.reserve(wanted.size());
  std::vector<const RuleStep*> out;
  out.reserve(wanted.size());
  for (const RuleStep& step : wanted) {
    std::string key;
    for (const std::string& w : SpecOf(step)) {
      key += std::to_string(w.size());
      key += ':';
      key += w;
    }
    if (seen.insert(std::move(key)).second) out.push_back(&step);
  }
  return out;
}

// The "-D PARENT SPEC" lines for the exact copies of `wanted` in `parent`, one a copy. The
// stateful rule is passed over: the rule the shared way writes and an operator's own read alike
// in a listing, so a copy of it may be theirs. `left` gets a line for each such rule.
Result<std::string> sharedCopyDeletions(const std::string& parentName,
                                        const std::vector<ListedRule>& parent,
                                        const std::vector<const RuleStep*>& wanted,
                                        std::vector<std::string>* removed,
                                        std::vector<std::string>* left,
                                        std::set<const ListedRule*>* gone = nullptr) {
  std::map<std::string, std::vector<const ListedRule*>> byKey;
  for (const ListedRule& r : parent) byKey[keyText(KeyOf(r))].push_back(&r);
  if (byKey.empty()) return std::string();  // an empty parent holds no copy
  std::set<const ListedRule*> seen;  // a rule listed twice in `wanted` is deleted once a copy
  std::set<const ListedRule*>& deleted = gone ? *gone : seen;
  std::string out;
  for (const RuleStep* step : wanted) {
    RuleFields exact = ExactOf(*step);
    std::optional<RuleKey> key = KeyOf(exact);
    if (!key) continue;
    auto at = byKey.find(keyText(*key));
    if (at == byKey.end()) continue;
    bool stateful = std::holds_alternative<StatefulRule>(*step);
    for (const ListedRule* r : at->second) {
      if (deleted.count(r) || !Matches(exact, *r)) continue;
      deleted.insert(r);
      if (stateful) {
        if (left) {
          left->push_back("-A " + parentName +
                          " -m state --state RELATED,ESTABLISHED -j ACCEPT (the stateful rule "
                          "of the daemon's shared chains and one of yours look the same; delete "
                          "it by hand if nothing needs it)");
        }
        continue;
      }
      std::string l;
      if (Status s = appendLine(l, "-D", parentName, SpecOf(*step)); !s) return s.error();
      out += l;
      if (removed) removed->push_back(l.substr(0, l.size() - 1));
    }
  }
  return out;
}

// A port value of a listed rule's match word ("dpt:80", "dpts:1000:2000"), or "" when `words`
// shows none; nothing for a negated one, which no rule of ours carries.
std::optional<std::string> listedPort(const std::vector<std::string>& words, std::string_view one,
                                      std::string_view range) {
  std::string value;
  for (const std::string& w : words) {
    if (w.starts_with(range)) {
      value = w.substr(range.size());
    } else if (w.starts_with(one)) {
      value = w.substr(one.size());
    }
  }
  if (value.starts_with("!")) return std::nullopt;
  return value;
}

// The rule of ours that `rule` is exactly, whatever its comment, addresses and ports: in a nat
// chain a DNAT rule (on an interface, or for a destination), elsewhere an accept rule; nothing
// when the daemon writes no rule of its shape.
std::optional<RuleStep> oursOfShape(const std::string& table, const std::string& parent,
                                    const ListedRule& r) {
  // Every rule of ours names its protocol.
  if (!r.comment || r.prot == "0" || r.prot == "all" || r.source.starts_with("!") ||
      r.destination.starts_with("!")) {
    return {};
  }
  std::optional<std::string> sport = listedPort(r.matches, "spt:", "spts:");
  std::optional<std::string> dport = listedPort(r.matches, "dpt:", "dpts:");
  if (!sport || !dport) return {};
  auto address = [](const std::string& a) { return a == "0.0.0.0/0" ? std::string() : a; };
  std::optional<RuleStep> step;
  if (table == "nat" && r.target == "DNAT") {
    std::string to;
    for (const std::string& w : r.matches) {
      if (w.starts_with("to:")) to = w.substr(3);
    }
    size_t colon = to.rfind(':');
    if (colon == std::string::npos || !sport->empty()) return {};
    std::string iface = r.in.value_or("*") == "*" ? "" : *r.in;
    step = DnatRule{iface,
                    iface.empty() ? r.destination : "",
                    r.prot,
                    *dport,
                    to.substr(0, colon),
                    to.substr(colon + 1),
                    *r.comment};
  } else if (table == "raw" && r.target == "ACCEPT") {
    step = RawAcceptRule{r.prot, address(r.source), address(r.destination), *sport,
                         *dport, *r.comment};
  } else if (table == "filter" && r.target == "ACCEPT") {
    step = ForwardAcceptRule{parent, r.prot, address(r.source), address(r.destination),
                             *sport, *dport, *r.comment};
  }
  if (!step || !Matches(ExactOf(*step), r)) return {};
  return step;
}

// A listed rule as a verbose listing shows it, without its counters.
std::string listedText(const ListedRule& r) {
  std::string text = r.target + " " + r.prot + " " + r.opt + " " + r.in.value_or("*") + " " +
                     r.out.value_or("*") + " " + r.source + " " + r.destination;
  for (const std::string& w : r.matches) text += " " + w;
  if (r.comment) text += " /* " + *r.comment + " */";
  return text;
}

// The "-D PARENT SPEC" lines for the rules of `parent` that carry one of `comments` and have the
// shape of a rule of ours (outside `gone`, which go already): what a policy of the file placed
// before it was edited. A rule with such a comment and another shape is named in `left`.
Result<std::string> commentedDeletions(const std::string& table, const std::string& parentName,
                                       const std::vector<ListedRule>& parent,
                                       const std::set<std::string>& comments,
                                       const std::set<const ListedRule*>& gone,
                                       std::vector<std::string>& removed,
                                       std::vector<std::string>& left) {
  std::string out;
  for (const ListedRule& r : parent) {
    if (gone.count(&r) || !r.comment || !comments.count(*r.comment)) continue;
    std::optional<RuleStep> ours = oursOfShape(table, parentName, r);
    if (!ours) {
      left.push_back("rule " + r.num + " of " + parentName + ": " + listedText(r) +
                     " (it carries the comment of a policy of the file, but the daemon writes "
                     "no rule of its shape; delete it by hand if it is not yours)");
      continue;
    }
    std::string l;
    if (Status s = appendLine(l, "-D", parentName, SpecOf(*ours)); !s) return s.error();
    out += l;
    removed.push_back(l.substr(0, l.size() - 1));
  }
  return out;
}

// Where the jump to `name` stands in `parent` and where it belongs: above Docker's first rule,
// below whatever stands above that rule.
struct JumpPlace {
  size_t jumps = 0;      // how many jumps to the chain the parent holds
  bool placed = false;   // one jump, and it stands above Docker's first rule
  bool dockers = false;  // the parent holds a rule of Docker's
  size_t above = 0;      // the rules above Docker's first, our jumps not counted
};

JumpPlace jumpPlaceOf(const std::vector<ListedRule>& parent, std::string_view name) {
  JumpPlace place;
  place.jumps = countJumps(parent, name);
  bool jumpAbove = false;
  for (const ListedRule& r : parent) {
    if (IsJumpTo(r, name)) {
      jumpAbove = true;
      continue;
    }
    if (IsDockers(r)) {
      place.dockers = true;
      break;
    }
    ++place.above;
  }
  place.placed = place.jumps == 1 && jumpAbove;
  return place;
}

// The line that puts the jump in its place, once the parent's jumps to the chain are gone.
std::string jumpLine(const std::string& parent, const std::string& name, const JumpPlace& place) {
  if (place.above == 0) return "-I " + parent + " -j " + name + "\n";
  if (!place.dockers) return "-A " + parent + " -j " + name + "\n";
  return "-I " + parent + " " + std::to_string(place.above + 1) + " -j " + name + "\n";
}

bool holdsExactly(const std::vector<ListedRule>& listed, std::span<const RuleStep* const> wanted) {
  if (listed.size() != wanted.size()) return false;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (!Matches(ExactOf(*wanted[i]), listed[i])) return false;
  }
  return true;
}

// How many parts `wanted` rules take: none up to one part's worth, which stay in the chain.
size_t partCount(size_t wanted, size_t partRules) {
  if (partRules == 0 || wanted <= partRules) return 0;
  return (wanted + partRules - 1) / partRules;
}

// The rules of part `i` (from 0) of `wanted`.
std::span<const RuleStep* const> partOf(const std::vector<const RuleStep*>& wanted, size_t i,
                                        size_t partRules) {
  size_t from = i * partRules;
  return std::span<const RuleStep* const>(wanted).subspan(
      from, std::min(partRules, wanted.size() - from));
}

// The chain holds `parts` jumps, to its parts in order, and each part its share of `wanted`.
bool holdsParts(const OwnChain& chain, const OwnChainState& state,
                const std::vector<const RuleStep*>& wanted, size_t parts) {
  if (!state.own || state.own->size() != parts || state.parts.size() != parts) return false;
  for (size_t i = 0; i < parts; ++i) {
    std::string part = OwnChainPartName(chain.name, i + 1);
    auto listed = state.parts.find(part);
    if (!IsJumpTo((*state.own)[i], part) || listed == state.parts.end() ||
        !holdsExactly(listed->second, partOf(wanted, i, chain.partRules))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string OwnChainPartName(const std::string& name, size_t n) {
  return name + "-" + std::to_string(n);
}

std::string OwnChainName(std::string_view table) {
  return table == "filter" ? kOwnForwardChain : kOwnPreroutingChain;
}

std::vector<std::string> SpecOf(const RuleStep& step) {
  return std::visit([](const auto& rule) { return rule.Spec(); }, step);
}

RuleFields ExactOf(const RuleStep& step) {
  return std::visit(
      [](const auto& rule) {
        using Rule = std::decay_t<decltype(rule)>;
        if constexpr (std::is_same_v<Rule, StatefulRule>) {
          return rule.Present();
        } else if constexpr (std::is_same_v<Rule, DnatRule>) {
          return rule.OlderCopy();
        } else {
          return rule.Exact();
        }
      },
      step);
}

bool IsRetired(const RuleStep& step) {
  const auto* raw = std::get_if<RawAcceptRule>(&step);
  return raw && raw->retired;
}

bool IsJumpTo(const ListedRule& rule, std::string_view chain) {
  return rule.target == chain && rule.matches.empty() && !rule.comment &&
         rule.source == "0.0.0.0/0" && rule.destination == "0.0.0.0/0" &&
         (rule.prot == "0" || rule.prot == "all") && rule.in.value_or("*") == "*" &&
         rule.out.value_or("*") == "*";
}

OwnChainState OwnChainStateOf(const std::map<std::string, SavedTable>& tables,
                              const std::string& table, const std::string& parent,
                              const std::string& name) {
  OwnChainState state;
  auto t = tables.find(table);
  if (t == tables.end()) return state;
  if (auto p = t->second.rules.find(parent); p != t->second.rules.end()) state.parent = p->second;
  auto rulesOf = [&](const std::string& c) {
    auto r = t->second.rules.find(c);
    return r == t->second.rules.end() ? std::vector<ListedRule>{} : r->second;
  };
  if (t->second.chains.count(name)) state.own = rulesOf(name);
  // The chains named like a part, NAME-N for a number N, with the chains whose rules lead there.
  std::map<std::string, std::vector<std::string>> referrers;
  const std::string prefix = name + "-";
  for (auto c = t->second.chains.lower_bound(prefix);
       c != t->second.chains.end() && c->starts_with(prefix); ++c) {
    std::string_view n = std::string_view(*c).substr(prefix.size());
    if (!n.empty() && n.find_first_not_of("0123456789") == std::string_view::npos) {
      referrers[*c];
    }
  }
  if (referrers.empty()) return state;
  for (const auto& [chain, rules] : t->second.rules) {
    for (const ListedRule& r : rules) {
      if (auto at = referrers.find(r.target); at != referrers.end()) at->second.push_back(chain);
    }
  }
  // A part is what the daemon writes: the own chain's N-th rule a bare jump to NAME-N, and no
  // other rule leading there.
  std::set<std::string> inPlace;
  if (state.own) {
    for (size_t i = 0; i < state.own->size(); ++i) {
      std::string part = OwnChainPartName(name, i + 1);
      if (IsJumpTo((*state.own)[i], part)) inPlace.insert(std::move(part));
    }
  }
  for (const auto& [part, from] : referrers) {
    if (inPlace.count(part) && from == std::vector<std::string>{name}) {
      state.parts[part] = rulesOf(part);
      continue;
    }
    std::set<std::string> others;
    for (const std::string& c : from) {
      if (c != name) others.insert(c);
    }
    std::string why = name + " does not jump to it as one of its parts";
    if (!others.empty()) {
      why = "it is referenced from ";
      for (const std::string& c : others) {
        if (c != *others.begin()) why += ", ";
        why += c;
      }
    }
    state.foreign[part] = std::move(why);
  }
  return state;
}

Result<std::string> OwnChainTransaction(const OwnChain& chain, const OwnChainState& state) {
  const std::vector<ListedRule>& parent = state.parent;
  std::vector<const RuleStep*> named;
  if (chain.table != "raw" || holdsRawDrop(parent)) named = distinct(chain.rules);
  // A retired shape is never written; only its copies in the parent go.
  std::vector<const RuleStep*> wanted;
  wanted.reserve(named.size());
  for (const RuleStep* step : named) {
    if (!IsRetired(*step)) wanted.push_back(step);
  }

  Result<std::string> shared = sharedCopyDeletions(chain.parent, parent, named, nullptr, nullptr);
  if (!shared.ok()) return shared.error();
  static const std::vector<ListedRule> kNone;
  const std::vector<ListedRule>& own = state.own ? *state.own : kNone;
  JumpPlace jump = jumpPlaceOf(parent, chain.name);
  size_t jumps = jump.jumps;

  size_t parts = partCount(wanted.size(), chain.partRules);
  // A chain that is not ours keeps its name: nothing is written rather than flushing it.
  for (size_t i = 0; i < parts; ++i) {
    std::string part = OwnChainPartName(chain.name, i + 1);
    if (auto f = state.foreign.find(part); f != state.foreign.end()) {
      return Errorf(
          "the name {} for a part of its {} rules is taken by a chain that is not ours ({}): "
          "that chain and the {} table stay as they are",
          part, wanted.size(), f->second, chain.table);
    }
  }

  // Nothing of ours is there and nothing is wanted: no chain is made for nothing.
  if (wanted.empty() && jumps == 0 && own.empty() && state.parts.empty()) return std::string();
  bool holds = parts == 0 ? state.own && holdsExactly(own, wanted) && state.parts.empty()
                          : holdsParts(chain, state, wanted, parts);
  if (holds && jump.placed && shared.value().empty()) return std::string();

  // The ":" lines make the chains and flush them; a part no longer wanted goes once the chain's
  // jump to it has gone with the flush.
  std::string text = "*" + chain.table + "\n:" + chain.name + " - [0:0]\n";
  // Appended word by word: g++ 12 at -O3 warns falsely (-Wrestrict) about ":" + a temporary.
  for (size_t i = 0; i < parts; ++i) {
    text += ':';
    text += OwnChainPartName(chain.name, i + 1);
    text += " - [0:0]\n";
  }
  for (size_t i = 0; i < parts; ++i) {
    text += "-A " + chain.name + " -j " + OwnChainPartName(chain.name, i + 1) + "\n";
  }
  text.reserve(text.size() + wanted.size() * 128);  // about a rule's line
  std::string into = chain.name;
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (parts != 0 && i % chain.partRules == 0) {
      into = OwnChainPartName(chain.name, i / chain.partRules + 1);
    }
    if (Status s = appendLine(text, "-A", into, SpecOf(*wanted[i])); !s) return s.error();
  }
  for (const auto& [part, rules] : state.parts) {
    bool kept = false;
    for (size_t i = 0; i < parts; ++i) kept = kept || part == OwnChainPartName(chain.name, i + 1);
    if (!kept) text += "-F " + part + "\n-X " + part + "\n";
  }
  if (!jump.placed) {
    for (size_t n = 0; n < jumps; ++n) text += "-D " + chain.parent + " -j " + chain.name + "\n";
    text += jumpLine(chain.parent, chain.name, jump);
  }
  return text + shared.value() + "COMMIT\n";
}

Result<std::string> RemovalTransaction(const std::string& table, const std::string& parent,
                                       const std::string& name, const OwnChainState& state,
                                       const std::vector<RuleStep>& shared,
                                       std::vector<std::string>& removed,
                                       std::vector<std::string>& left,
                                       const std::set<std::string>& comments) {
  const std::vector<ListedRule>& parentRules = state.parent;
  std::string text;
  for (size_t n = countJumps(parentRules, name); n > 0; --n) {
    text += "-D " + parent + " -j " + name + "\n";
    removed.push_back("-D " + parent + " -j " + name);
  }
  // The chain's flush takes its jumps to its parts, which can then go.
  if (state.own) text += "-F " + name + "\n";
  for (const auto& [part, rules] : state.parts) {
    text += "-F " + part + "\n-X " + part + "\n";
    removed.push_back("-X " + part);
  }
  for (const auto& [chain, why] : state.foreign) {
    left.push_back("chain " + chain + " (not ours: " + why + ")");
  }
  if (state.own) {
    text += "-X " + name + "\n";
    removed.push_back("-X " + name);
  }
  std::set<const ListedRule*> gone;
  Result<std::string> copies =
      sharedCopyDeletions(parent, parentRules, distinct(shared), &removed, &left, &gone);
  if (!copies.ok()) return copies.error();
  text += copies.value();
  Result<std::string> commented =
      commentedDeletions(table, parent, parentRules, comments, gone, removed, left);
  if (!commented.ok()) return commented.error();
  text += commented.value();
  if (text.empty()) return std::string();
  return "*" + table + "\n" + text + "COMMIT\n";
}

}  // namespace corvane::iptables
