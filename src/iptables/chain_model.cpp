#include "iptables/chain_model.h"

#include <utility>

namespace corvane::iptables {

ChainModel::ChainModel(std::string_view listing) : rules_(ParseListing(listing)) {
  for (const ListedRule& r : rules_) keys_.push_back(KeyOf(r));
}

// Positions (from 0) of the rules that match `want`. Each step compares every rule of the
// chain, so the keys rule most of them out before the full comparison.
std::vector<size_t> ChainModel::matching(const RuleFields& want) const {
  std::optional<RuleKey> key = KeyOf(want);
  std::vector<size_t> out;
  for (size_t i = 0; i < rules_.size(); ++i) {
    if (key && keys_[i] != *key) continue;
    if (Matches(want, rules_[i])) out.push_back(i);
  }
  return out;
}

// The position of Docker's first rule, or the chain's length when it holds none.
size_t ChainModel::firstDockers() const {
  for (size_t i = 0; i < rules_.size(); ++i) {
    if (IsDockers(rules_[i])) return i;
  }
  return rules_.size();
}

bool ChainModel::holdsDockersRawDrop() const {
  for (const ListedRule& r : rules_) {
    if (IsDockersRawDrop(r)) return true;
  }
  return false;
}

void ChainModel::insert(const std::vector<std::string>& spec, ListedRule listed) {
  changes_.push_back(Change{Change::Kind::kInsert, spec});
  keys_.insert(keys_.begin(), KeyOf(listed));
  rules_.insert(rules_.begin(), std::move(listed));
}

// As iptables deletes by a rule's words: the first rule that is exactly that rule.
void ChainModel::removeFirst(const std::vector<std::string>& spec, const RuleFields& exact) {
  changes_.push_back(Change{Change::Kind::kDelete, spec});
  std::vector<size_t> at = matching(exact);
  if (at.empty()) return;
  rules_.erase(rules_.begin() + static_cast<std::ptrdiff_t>(at.front()));
  keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(at.front()));
}

// The last exact copy is kept when it stands above Docker's first rule, and the copies above
// it go; otherwise every copy goes and the rule is inserted at the top.
void ChainModel::keep(const std::vector<std::string>& spec, ListedRule listed,
                      const RuleFields& exact) {
  std::vector<size_t> copies = matching(exact);
  if (!copies.empty() && copies.back() < firstDockers()) {
    for (size_t n = 1; n < copies.size(); ++n) removeFirst(spec, exact);
    return;
  }
  for (size_t n = 0; n < copies.size(); ++n) removeFirst(spec, exact);
  insert(spec, std::move(listed));
}

// Kept as above; then its copies under other comments go, each named by the rule's own words
// with the comment that the listing shows for it.
template <typename Rule>
void ChainModel::keepWithoutOtherComments(const Rule& rule) {
  keep(rule.Spec(), rule.Listed(), rule.Exact());
  std::vector<std::string> others;
  for (size_t i : matching(rule.OlderCopy())) {
    if (rules_[i].comment && *rules_[i].comment != rule.comment) {
      others.push_back(*rules_[i].comment);
    }
  }
  for (const std::string& comment : others) {
    Rule older = rule.WithComment(comment);
    removeFirst(older.Spec(), older.Exact());
  }
}

struct ChainModel::StepPlayer {
  ChainModel& chain;

  void operator()(const StatefulRule& r) { chain.keep(r.Spec(), r.Listed(), r.Present()); }
  void operator()(const ForwardAcceptRule& r) { chain.keepWithoutOtherComments(r); }
  void operator()(const DnatRule& r) {
    if (r.inInterface.empty()) {
      chain.keep(r.Spec(), r.Listed(), r.OlderCopy());
    } else if (!chain.holds(r.OlderCopy())) {
      chain.insert(r.Spec(), r.Listed());
    }
  }
  // Only where Docker drops: elsewhere the rule would have nothing to let pass.
  void operator()(const RawAcceptRule& r) {
    if (chain.holdsDockersRawDrop()) chain.keepWithoutOtherComments(r);
  }
};

std::vector<Change> ChainModel::Play(const RuleStep& step) {
  changes_.clear();
  std::visit(StepPlayer{*this}, step);
  return std::move(changes_);
}

}  // namespace corvane::iptables
