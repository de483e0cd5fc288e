#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "iptables/listing.h"
#include "iptables/rule.h"

namespace corvane::iptables {

// One change to a chain: "-I CHAIN SPEC" puts the rule at the top; "-D CHAIN SPEC" deletes the
// first rule of the chain that is exactly SPEC. Neither names a position, so a rule that
// another program inserts or deletes meanwhile moves nothing that a change aims at.
struct Change {
  enum class Kind { kInsert, kDelete };
  Kind kind;
  std::vector<std::string> spec;
};

// A chain as its verbose listing showed it, changed step by step as the daemon changes it.
// Both ways of applying rules play their steps on one: the per-rule path runs each change as
// an iptables command, the batch path writes them all into one transaction, so that the two
// leave a chain alike.
class ChainModel {
 public:
  explicit ChainModel(std::string_view listing);

  // The changes that make `step` hold, in order, applied to the model as well. A rule that is
  // kept single ends as one exact copy above Docker's first rule of the chain: an exact copy
  // there stays where it is; copies under another comment go after the new rule is in; an
  // exact copy below Docker's first rule is deleted before the new one goes in at the top
  // (deletion names the rule, and would otherwise take the new one).
  std::vector<Change> Play(const RuleStep& step);

 private:
  struct StepPlayer;

  std::vector<size_t> matching(const RuleFields& want) const;
  bool holds(const RuleFields& want) const { return !matching(want).empty(); }
  size_t firstDockers() const;
  bool holdsDockersRawDrop() const;
  void insert(const std::vector<std::string>& spec, ListedRule listed);
  void removeFirst(const std::vector<std::string>& spec, const RuleFields& exact);
  void keep(const std::vector<std::string>& spec, ListedRule listed, const RuleFields& exact);
  template <typename Rule>
  void keepWithoutOtherComments(const Rule& rule);

  std::vector<ListedRule> rules_;
  std::vector<RuleKey> keys_;    // KeyOf each rule, in the same order
  std::vector<Change> changes_;  // of the step being played
};

}  // namespace corvane::iptables
