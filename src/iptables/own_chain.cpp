// The daemon's own chains: each rewritten whole in one transaction, so that a rule the file no
// longer asks for goes with the rewrite, and nothing is written when the chain already holds
// what the file asks for.

#include "iptables/own_chain.h"

#include <map>
#include <set>
#include <type_traits>
#include <variant>

#include "iptables/batch.h"

namespace corvane::iptables {
namespace {

// A key that two exactly equal listed rules share, so that a parent chain's rules are looked
// up by it instead of compared with every wanted rule.
std::string keyText(const RuleKey& k) {
  return k.target + '\n' + k.proto + '\n' + k.source + '\n' + k.destination;
}

Result<std::string> line(const std::string& head, const std::vector<std::string>& words) {
  std::string out = head;
  for (const std::string& w : words) {
    Result<std::string> word = RestoreWord(w);
    if (!word.ok()) return word.error();
    out += " " + word.value();
  }
  return out + "\n";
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
  std::set<std::vector<std::string>> seen;
  std::vector<const RuleStep*> out;
  for (const RuleStep& step : wanted) {
    if (seen.insert(SpecOf(step)).second) out.push_back(&step);
  }
  return out;
}

// The "-D PARENT SPEC" lines for the exact copies of `wanted` in `parent`, one a copy.
Result<std::string> sharedCopyDeletions(const std::string& parentName,
                                        const std::vector<ListedRule>& parent,
                                        const std::vector<const RuleStep*>& wanted,
                                        std::vector<std::string>* removed) {
  std::map<std::string, std::vector<const ListedRule*>> byKey;
  for (const ListedRule& r : parent) byKey[keyText(KeyOf(r))].push_back(&r);
  std::set<const ListedRule*> deleted;  // a rule listed twice in `wanted` is deleted once a copy
  std::string out;
  for (const RuleStep* step : wanted) {
    RuleFields exact = ExactOf(*step);
    std::optional<RuleKey> key = KeyOf(exact);
    if (!key) continue;
    auto at = byKey.find(keyText(*key));
    if (at == byKey.end()) continue;
    for (const ListedRule* r : at->second) {
      if (deleted.count(r) || !Matches(exact, *r)) continue;
      deleted.insert(r);
      Result<std::string> l = line("-D " + parentName, SpecOf(*step));
      if (!l.ok()) return l.error();
      out += l.value();
      if (removed) removed->push_back(l.value().substr(0, l.value().size() - 1));
    }
  }
  return out;
}

bool holdsExactly(const std::vector<ListedRule>& listed,
                  const std::vector<const RuleStep*>& wanted) {
  if (listed.size() != wanted.size()) return false;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (!Matches(ExactOf(*wanted[i]), listed[i])) return false;
  }
  return true;
}

}  // namespace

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
  if (t->second.chains.count(name)) {
    auto own = t->second.rules.find(name);
    state.own = own == t->second.rules.end() ? std::vector<ListedRule>{} : own->second;
  }
  return state;
}

Result<std::string> OwnChainTransaction(const OwnChain& chain, const OwnChainState& state) {
  const std::vector<ListedRule>& parent = state.parent;
  std::vector<const RuleStep*> wanted;
  if (chain.table != "raw" || holdsRawDrop(parent)) wanted = distinct(chain.rules);

  Result<std::string> shared = sharedCopyDeletions(chain.parent, parent, wanted, nullptr);
  if (!shared.ok()) return shared.error();
  static const std::vector<ListedRule> kNone;
  const std::vector<ListedRule>& own = state.own ? *state.own : kNone;
  size_t jumps = countJumps(parent, chain.name);
  bool jumpFirst = jumps == 1 && IsJumpTo(parent.front(), chain.name);

  // Nothing of ours is there and nothing is wanted: no chain is made for nothing.
  if (wanted.empty() && jumps == 0 && own.empty()) return std::string();
  if (state.own && holdsExactly(own, wanted) && jumpFirst && shared.value().empty()) {
    return std::string();
  }

  std::string text = "*" + chain.table + "\n:" + chain.name + " - [0:0]\n";
  for (const RuleStep* step : wanted) {
    Result<std::string> l = line("-A " + chain.name, SpecOf(*step));
    if (!l.ok()) return l.error();
    text += l.value();
  }
  if (!jumpFirst) {
    for (size_t n = 0; n < jumps; ++n) text += "-D " + chain.parent + " -j " + chain.name + "\n";
    text += "-I " + chain.parent + " -j " + chain.name + "\n";
  }
  return text + shared.value() + "COMMIT\n";
}

Result<std::string> RemovalTransaction(const std::string& table, const std::string& parent,
                                       const std::string& name, const OwnChainState& state,
                                       const std::vector<RuleStep>& shared,
                                       std::vector<std::string>& removed) {
  const std::vector<ListedRule>& parentRules = state.parent;
  std::string text;
  for (size_t n = countJumps(parentRules, name); n > 0; --n) {
    text += "-D " + parent + " -j " + name + "\n";
    removed.push_back("-D " + parent + " -j " + name);
  }
  if (state.own) {
    text += "-F " + name + "\n-X " + name + "\n";
    removed.push_back("-X " + name);
  }
  Result<std::string> copies = sharedCopyDeletions(parent, parentRules, distinct(shared), &removed);
  if (!copies.ok()) return copies.error();
  text += copies.value();
  if (text.empty()) return std::string();
  return "*" + table + "\n" + text + "COMMIT\n";
}

}  // namespace corvane::iptables
