#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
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
  // Where a rule stands: smaller is nearer the top. Listed rules count from 0, and a rule put at
  // the top gets one less than the topmost, so that no step renumbers the chain.
  using Place = int64_t;
  struct KeyHash {
    size_t operator()(const RuleKey& k) const;
  };

  std::vector<Place> matching(const RuleFields& want) const;
  bool holds(const RuleFields& want) const { return !matching(want).empty(); }
  Place firstDockers() const;
  bool holdsDockersRawDrop() const { return rawDrops_ > 0; }
  void add(Place at, ListedRule listed);
  void insert(const std::vector<std::string>& spec, ListedRule listed);
  void removeFirst(const std::vector<std::string>& spec, const RuleFields& exact);
  void keep(const std::vector<std::string>& spec, ListedRule listed, const RuleFields& exact);
  template <typename Rule>
  void keepWithoutOtherComments(const Rule& rule);

  // Each step looks rules up by their key and finds Docker's first rule from the index of
  // Docker's, so that a step costs no walk over the whole chain.
  std::map<Place, ListedRule> rules_;
  std::unordered_map<RuleKey, std::set<Place>, KeyHash> byKey_;
  std::set<Place> dockers_;      // the places of Docker's rules
  size_t rawDrops_ = 0;          // how many of Docker's raw drops the chain holds
  Place top_ = 0;                // the place of the topmost rule once one goes in at the top
  std::vector<Change> changes_;  // of the step being played
};

}  // namespace corvane::iptables
