// The per-rule operations, played on a copy of a chain's listing instead of the chain, so that
// one iptables-restore transaction can make the same changes in the same order.

#include "iptables/batch.h"

#include <optional>

#include "iptables/listing.h"

namespace corvane::iptables {
namespace {

// A chain as the transaction will have changed it so far, rule 1 first.
class ChainModel {
 public:
  ChainModel(const RuleBatch& batch, std::string_view listing) : batch_(batch) {
    size_t start = 0;
    while (start <= listing.size()) {
      size_t end = listing.find('\n', start);
      if (end == std::string_view::npos) end = listing.size();
      if (std::optional<ListedRule> r = ParseListedRule(listing.substr(start, end - start))) {
        add(rules_.size(), std::move(*r));
      }
      start = end + 1;
    }
  }

  bool holds(const RuleFields& want) const { return !matching(want).empty(); }

  // Positions (from 0) of the rules that match `want`. Each step compares every rule of the
  // chain, so the keys (kept with the rules) rule most of them out before the full comparison.
  std::vector<size_t> matching(const RuleFields& want) const {
    std::optional<RuleKey> key = KeyOf(want);
    std::vector<size_t> out;
    for (size_t i = 0; i < rules_.size(); ++i) {
      if (key && keys_[i] != *key) continue;
      if (Matches(want, rules_[i])) out.push_back(i);
    }
    return out;
  }

  Status insert(const std::vector<std::string>& spec, ListedRule listed) {
    std::string line = "-I " + batch_.chain;
    for (const std::string& w : spec) {
      Result<std::string> word = RestoreWord(w);
      if (!word.ok()) return word.error();
      line += " " + word.value();
    }
    lines_.push_back(std::move(line));
    add(0, std::move(listed));
    return {};
  }

  void remove(size_t index) {
    lines_.push_back("-D " + batch_.chain + " " + std::to_string(index + 1));
    rules_.erase(rules_.begin() + static_cast<std::ptrdiff_t>(index));
    keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(index));
  }

  // Inserts the rule at the top, then deletes its older copies from the highest position down,
  // as InsertForwardAccept and InsertPreroutingRuleInContainer do.
  Status replace(const std::vector<std::string>& spec, ListedRule listed, const RuleFields& older) {
    std::vector<size_t> copies = matching(older);
    if (Status s = insert(spec, std::move(listed)); !s) return s;
    for (auto it = copies.rbegin(); it != copies.rend(); ++it) remove(*it + 1);
    return {};
  }

  std::string text() const {
    if (lines_.empty()) return "";
    std::string out = "*" + batch_.table + "\n";
    for (const std::string& l : lines_) out += l + "\n";
    return out + "COMMIT\n";
  }

 private:
  void add(size_t index, ListedRule rule) {
    keys_.insert(keys_.begin() + static_cast<std::ptrdiff_t>(index), KeyOf(rule));
    rules_.insert(rules_.begin() + static_cast<std::ptrdiff_t>(index), std::move(rule));
  }

  const RuleBatch& batch_;
  std::vector<ListedRule> rules_;
  std::vector<RuleKey> keys_;  // KeyOf each rule, in the same order
  std::vector<std::string> lines_;
};

struct StepPlayer {
  ChainModel& chain;

  Status operator()(const StatefulRule& r) {
    if (chain.holds(r.Present())) return {};
    return chain.insert(r.Spec(), r.Listed());
  }
  Status operator()(const ForwardAcceptRule& r) {
    return chain.replace(r.Spec(), r.Listed(), r.OlderCopy());
  }
  Status operator()(const DnatRule& r) {
    if (r.inInterface.empty()) return chain.replace(r.Spec(), r.Listed(), r.OlderCopy());
    if (chain.holds(r.OlderCopy())) return {};
    return chain.insert(r.Spec(), r.Listed());
  }
};

bool plainWord(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w) {
    if (c == ' ' || c == '\t' || c == '"' || c == '\\' || c == '\'' || c == '#') return false;
  }
  return true;
}

}  // namespace

Result<std::string> RestoreWord(std::string_view word) {
  for (char c : word) {
    if (c == '\n' || c == '\r' || c == '\0') {
      return Errorf("cannot write \"{}\" in an iptables-restore line", word);
    }
  }
  if (plainWord(word)) return std::string(word);
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

Result<std::string> BatchTransaction(const RuleBatch& batch, std::string_view listing) {
  ChainModel chain(batch, listing);
  for (const RuleStep& step : batch.steps) {
    if (Status s = std::visit(StepPlayer{chain}, step); !s) return s.error();
  }
  return chain.text();
}

}  // namespace corvane::iptables
