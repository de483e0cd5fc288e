#include "iptables/chain_model.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace corvane::iptables {

size_t ChainModel::KeyHash::operator()(const RuleKey& k) const {
  std::hash<std::string> h;
  size_t out = h(k.target);
  for (const std::string* part : {&k.proto, &k.source, &k.destination}) {
    out = out * 1000003u ^ h(*part);
  }
  return out;
}

ChainModel::ChainModel(std::string_view listing) {
  Place at = 0;
  for (ListedRule& r : ParseListing(listing)) add(at++, std::move(r));
}

void ChainModel::add(Place at, ListedRule listed) {
  byKey_[KeyOf(listed)].insert(at);
  if (IsDockers(listed)) dockers_.insert(at);
  if (IsDockersRawDrop(listed)) ++rawDrops_;
  rules_.emplace(at, std::move(listed));
}

// The places of the rules that match `want`, top first. A rule with a key is compared only
// with the rules that share it; one without is compared with every rule.
std::vector<ChainModel::Place> ChainModel::matching(const RuleFields& want) const {
  std::vector<Place> out;
  std::optional<RuleKey> key = KeyOf(want);
  if (!key) {
    for (const auto& [at, rule] : rules_) {
      if (Matches(want, rule)) out.push_back(at);
    }
    return out;
  }
  auto bucket = byKey_.find(*key);
  if (bucket == byKey_.end()) return out;
  for (Place at : bucket->second) {
    if (Matches(want, rules_.at(at))) out.push_back(at);
  }
  return out;
}

// The place of Docker's first rule, or one past the chain's last when it holds none.
ChainModel::Place ChainModel::firstDockers() const {
  if (!dockers_.empty()) return *dockers_.begin();
  return rules_.empty() ? 0 : rules_.rbegin()->first + 1;
}

void ChainModel::insert(const std::vector<std::string>& spec, ListedRule listed) {
  changes_.push_back(Change{Change::Kind::kInsert, spec});
  if (!rules_.empty()) top_ = std::min(top_, rules_.begin()->first) - 1;
  add(top_, std::move(listed));
}

// As iptables deletes by a rule's words: the first rule that is exactly that rule.
void ChainModel::removeFirst(const std::vector<std::string>& spec, const RuleFields& exact) {
  changes_.push_back(Change{Change::Kind::kDelete, spec});
  std::vector<Place> at = matching(exact);
  if (at.empty()) return;
  auto rule = rules_.find(at.front());
  auto bucket = byKey_.find(KeyOf(rule->second));
  bucket->second.erase(rule->first);
  if (bucket->second.empty()) byKey_.erase(bucket);
  dockers_.erase(rule->first);
  if (IsDockersRawDrop(rule->second)) --rawDrops_;
  rules_.erase(rule);
}

// The last exact copy is kept when it stands above Docker's first rule, and the copies above
// it go; otherwise every copy goes and the rule is inserted at the top.
void ChainModel::keep(const std::vector<std::string>& spec, ListedRule listed,
                      const RuleFields& exact) {
  std::vector<Place> copies = matching(exact);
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
  for (Place at : matching(rule.OlderCopy())) {
    const ListedRule& listed = rules_.at(at);
    if (listed.comment && *listed.comment != rule.comment) others.push_back(*listed.comment);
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
  // Only where Docker drops: elsewhere the rule would have nothing to let pass. A retired shape
  // loses every copy, each named by its words and the comment it shows.
  void operator()(const RawAcceptRule& r) {
    if (r.retired) {
      std::vector<std::string> comments;
      for (Place at : chain.matching(r.OlderCopy()))
        comments.push_back(*chain.rules_.at(at).comment);
      for (const std::string& comment : comments) {
        RawAcceptRule older = r.WithComment(comment);
        chain.removeFirst(older.Spec(), older.Exact());
      }
    } else if (chain.holdsDockersRawDrop()) {
      chain.keepWithoutOtherComments(r);
    }
  }
};

std::vector<Change> ChainModel::Play(const RuleStep& step) {
  changes_.clear();
  std::visit(StepPlayer{*this}, step);
  return std::move(changes_);
}

}  // namespace corvane::iptables
