#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "iptables/protocol.h"

namespace corvane::iptables {

// One rule line of "iptables --line-number -n -L CHAIN", split into its columns:
//   num  target     prot opt source               destination
//   3    DNAT       6    --  0.0.0.0/0            0.0.0.0/0            tcp dpt:80 /* web */
//   to:172.18.0.5:80
// or of the same with "-v", which adds the counters and the interfaces:
//   num   pkts bytes target     prot opt in     out     source               destination
//   3        0     0 DNAT       6    --  eth0   *       0.0.0.0/0            0.0.0.0/0   ...
// iptables 1.8.9 prints the protocol as a number, older versions by name.
struct ListedRule {
  std::string num;
  std::string target;  // empty for a rule without a target
  std::string prot;
  std::string opt;
  std::string source;
  std::string destination;
  std::vector<std::string> matches;    // the words after the addresses, outside the comment
  std::optional<std::string> comment;  // the text between "/* " and " */"
  // The interfaces ("*" for any) of a verbose listing; unset in a listing without "-v".
  std::optional<std::string> in = std::nullopt;
  std::optional<std::string> out = std::nullopt;
};

// The columns of `line`, or nothing for a header, a chain title or a blank line.
std::optional<ListedRule> ParseListedRule(std::string_view line);

// What a listed rule must show to count as an older copy of a rule about to be inserted.
// Each set field is compared whole; an unset one is not compared. Ports and addresses are
// compared the way iptables prints them (dpt:80, dpts:1000:2000, 10.0.0.1 for 10.0.0.1/32),
// protocols by number or by name alike.
struct RuleFields {
  std::optional<std::string> target;
  std::optional<std::string> proto;
  std::optional<std::string> source;
  std::optional<std::string> destination;
  std::optional<std::string> sourcePort;       // empty: the rule shows no spt:
  std::optional<std::string> destinationPort;  // empty: the rule shows no dpt:
  std::optional<std::string> toDestination;    // "ADDRESS:PORT" of a DNAT target
  std::optional<std::string> comment;

  // Set: the rule must be exactly this one, nothing more. Unset fields then stand for what a
  // rule without them shows (no target, protocol all, any address, no port, no DNAT target),
  // the rule must come from a verbose listing and show no fragment option, the interfaces
  // asked for ("*" otherwise), no match words beyond the protocol's own, the ports, the DNAT
  // target and `otherMatches` (in that order), and a comment exactly when `comment` is set or
  // `anyComment` is.
  bool exact = false;
  std::optional<std::string> inInterface;
  std::vector<std::string> otherMatches;
  bool anyComment = false;
};

// Protocol names that neither iptables nor this file knows go to `lookup`.
bool Matches(const RuleFields& want, const ListedRule& rule,
             const ProtocolLookup& lookup = SystemProtocolLookup);

// The target, protocol and addresses of a rule in the form Matches compares them, so that a
// rule compared with many others is put in that form once. Two rules whose keys differ never
// match; for an exact RuleFields the key holds what a rule without the unset fields shows.
struct RuleKey {
  std::string target;
  std::string proto;
  std::string source;
  std::string destination;
  bool operator==(const RuleKey&) const = default;
};
RuleKey KeyOf(const ListedRule& rule);
// Nothing for fields that are not exact (an unset field there matches any value).
std::optional<RuleKey> KeyOf(const RuleFields& want);

// The line numbers of the rules in `listing` that match `want`, in listing order.
std::vector<std::string> MatchingLineNumbers(std::string_view listing, const RuleFields& want);

// The rules of `listing`, in chain order; lines that are not rules are left out.
std::vector<ListedRule> ParseListing(std::string_view listing);

// Whether a rule is one of those Docker keeps in the chains the daemon shares with it (a
// verbose listing's rule): a jump to one of Docker's chains (any target whose name begins with
// "DOCKER"), a rule without a comment for one of Docker's bridges (an in or out interface,
// negated or not, named "docker..." or "br-..."), or a bare "-j RETURN" (the end of DOCKER-USER,
// which nothing below it passes).
bool IsDockers(const ListedRule& rule);
// Whether a rule is one of the drops Engine 28 keeps in the raw table's PREROUTING for each
// container address: "-d ADDRESS ! -i BRIDGE -j DROP".
bool IsDockersRawDrop(const ListedRule& rule);

}  // namespace corvane::iptables
