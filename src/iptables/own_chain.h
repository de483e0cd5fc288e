#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "iptables/listing.h"
#include "iptables/rule.h"
#include "iptables/saved.h"

namespace corvane::iptables {

// The chains the daemon owns: one in the host's filter table, reached from the forwarding
// chain, and one in each nat table (host or container) and in the host's raw table, reached
// from PREROUTING.
inline constexpr const char* kOwnForwardChain = "CORVANE-FORWARD";
inline constexpr const char* kOwnPreroutingChain = "CORVANE-PREROUTING";

// The name of the daemon's own chain in `table`.
std::string OwnChainName(std::string_view table);

// How many rules one chain of ours holds at most before they go into parts. Listing a chain
// of the nf_tables kernel costs time that grows with the square of its rules (20 s at 100000
// rules, 2.5 s for the same rules in ten chains), so a longer chain is cut into parts
// NAME-1, NAME-2, ... of this many rules each, which the chain jumps to in order.
inline constexpr size_t kOwnChainPartRules = 10000;

// A chain of the daemon's own in one table of one target, with every rule it is to hold, in
// order. Its jump stands in `parent` above Docker's first rule there, below the rules that
// stand above them (an operator's own), or at the end of a parent without Docker's rules.
struct OwnChain {
  int64_t pid = 0;     // 0: the host; otherwise the network namespace of this process
  std::string table;   // "filter", "nat" or "raw"
  std::string parent;  // the chain that jumps to it: FORWARD, DOCKER-USER or PREROUTING
  std::string name;
  std::vector<RuleStep> rules;
  size_t partRules = kOwnChainPartRules;
};

// The name of part `n` (from 1) of the own chain `name`: "NAME-N".
std::string OwnChainPartName(const std::string& name, size_t n);

// The words that put `step` into a chain, after "-A CHAIN".
std::vector<std::string> SpecOf(const RuleStep& step);
// What a verbose listing shows for exactly `step`, comment included.
RuleFields ExactOf(const RuleStep& step);
// Whether the step is a retired shape: deleted where it stands, never written.
bool IsRetired(const RuleStep& step);
// Whether a listed rule is the bare jump "-j CHAIN" to `chain`.
bool IsJumpTo(const ListedRule& rule, std::string_view chain);

// What the chain's target holds of it, as its table's listing showed it.
struct OwnChainState {
  std::optional<std::vector<ListedRule>> own;  // the own chain's rules; unset: no such chain
  std::vector<ListedRule> parent;              // the parent chain's rules
  // The chain's parts there, by name: each a chain NAME-N that the N-th rule of the own chain
  // jumps to and nothing else refers to, as the daemon writes them.
  std::map<std::string, std::vector<ListedRule>> parts;
  // The other chains named like a part (NAME-N for a number N), each with why it is not ours.
  // They are never flushed or deleted.
  std::map<std::string, std::string> foreign;
};

// The state of the own chain `name` and of `parent` in `table` (a table that the listing does
// not show holds neither). Parts are told by the own chain's jumps, never by their names alone.
OwnChainState OwnChainStateOf(const std::map<std::string, SavedTable>& tables,
                              const std::string& table, const std::string& parent,
                              const std::string& name);

// The iptables-restore text (for --noflush) that makes `chain` hold exactly its rules with its
// jump alone in the parent, above Docker's first rule there (a jump that stands so already
// stays where it is; a new one goes just above that rule, or at the end of a parent without
// Docker's rules), and deletes from the parent every exact copy of its rules but the stateful
// one (what the rules-in-shared-chains way left there; the stateful rule looks the same as an
// operator's and stays): "*TABLE", the ":" lines of the chain and its parts (which flush
// them), the "-A" lines, the deletion of parts no longer needed, the jump's lines, the "-D"
// lines, "COMMIT". Duplicate rules are written once. In the raw table the rules are wanted only
// where the parent holds Docker's drops. Empty when nothing is to change; an error for a word
// that cannot be written on a line, and for a part whose name a chain not ours holds (then
// nothing is written).
Result<std::string> OwnChainTransaction(const OwnChain& chain, const OwnChainState& state);

// The iptables-restore text that takes the daemon's chain `name`, its parts and its jumps out of
// `table`, and deletes the exact copies of `shared` (rules of the shared way in `parent`) but
// the stateful rule's, and every rule of `parent` that carries one of `comments` exactly and has
// the shape of a rule of ours (an accept rule; in nat a DNAT rule), whatever its addresses and
// ports: the rules the shared way placed for a policy before it was edited. Empty when nothing
// of it is there. `removed` gets one line for each thing that goes, `left` one for each thing
// that stays although it looks like ours (a chain named like a part that is not one, a stateful
// rule, a rule with one of `comments` and another shape), saying why.
Result<std::string> RemovalTransaction(const std::string& table, const std::string& parent,
                                       const std::string& name, const OwnChainState& state,
                                       const std::vector<RuleStep>& shared,
                                       std::vector<std::string>& removed,
                                       std::vector<std::string>& left,
                                       const std::set<std::string>& comments = {});

}  // namespace corvane::iptables
