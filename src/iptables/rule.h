#pragma once

#include <string>
#include <variant>
#include <vector>

#include "iptables/listing.h"

namespace corvane::iptables {

// The accept rule that a forward policy becomes, in the host's forwarding chain. An empty
// address or port leaves that match out.
struct ForwardAcceptRule {
  std::string chain;  // "FORWARD" or "DOCKER-USER"
  std::string proto;
  std::string source;
  std::string destination;
  std::string sourcePort;
  std::string destinationPort;
  std::string comment;

  // The rule's words after "-I CHAIN": "-p tcp -s 10.0.0.2 --dport 80 -m comment ... -j ACCEPT".
  std::vector<std::string> Spec() const;
  // What a listed rule shows when it is an older copy of this rule.
  RuleFields OlderCopy() const;
  // What a listed rule shows when it is this very rule, comment included.
  RuleFields Exact() const;
  // The rule as a verbose listing shows it once inserted (its number left empty).
  ListedRule Listed() const;
  // The same rule under another comment: an older copy, as it can be named for deletion.
  ForwardAcceptRule WithComment(std::string other) const;
};

// An accept rule of the host's raw PREROUTING chain, which lets a forward policy's packets (or
// their replies) pass the drops that Engine 28 keeps there for container addresses. The raw
// table has no connection state, so replies need a rule of their own. An empty address, port or
// interface leaves that match out.
struct RawAcceptRule {
  std::string proto;
  std::string source;
  std::string destination;
  std::string sourcePort;
  std::string destinationPort;
  std::string comment;
  // The bridge the packets arrive on, so that a sender behind any other interface cannot use
  // the rule with the policy's addresses.
  std::string inInterface = "";
  // A shape that no longer stands for the policy: no copy of it is kept, whatever its comment.
  bool retired = false;

  // The words after "-I PREROUTING": the interface, then as a forward accept rule's.
  std::vector<std::string> Spec() const;
  RuleFields OlderCopy() const;
  RuleFields Exact() const;
  ListedRule Listed() const;
  RawAcceptRule WithComment(std::string other) const;
  // The rule for the replies: addresses and ports swapped, on any interface.
  RawAcceptRule Reply() const;
  bool operator==(const RawAcceptRule&) const = default;

 private:
  ForwardAcceptRule asForward() const;
};

// The DNAT rule that a nat policy becomes, in a nat PREROUTING chain: inside a container's
// network namespace (matched by destination) or on the host for one interface.
struct DnatRule {
  std::string inInterface;  // set: the host rule for traffic arriving on it; "-d" is then left out
  std::string destination;  // the matched destination ("0.0.0.0/0" inside a container)
  std::string proto;
  std::string destinationPort;  // the matched port
  std::string toAddress;
  std::string toPort;
  std::string comment;

  std::vector<std::string> Spec() const;
  RuleFields OlderCopy() const;
  ListedRule Listed() const;
  // "ADDRESS:PORT", the value of --to.
  std::string To() const { return toAddress + ":" + toPort; }
};

// The stateful accept rule "-m state --state established,related -j ACCEPT" of the host's
// forwarding chain.
struct StatefulRule {
  std::string chain;

  std::vector<std::string> Spec() const;
  // What a listed rule shows when it is this very rule (and no rule of Docker's that accepts
  // the same states on one bridge).
  RuleFields Present() const;
  ListedRule Listed() const;
};

// One rule a pass asks for. The stateful rule, a forward accept rule, a container DNAT rule
// and a raw accept rule are kept single and ahead of Docker's rules of their chain; an
// interface DNAT rule (a DnatRule with inInterface) is inserted unless the chain holds it; a
// raw accept rule is placed only where the chain holds Docker's drops.
using RuleStep = std::variant<StatefulRule, ForwardAcceptRule, DnatRule, RawAcceptRule>;

}  // namespace corvane::iptables
