#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"

// The checks that keep a value of the file from changing what iptables or iptables-restore
// does, or from being written in a form that a later save cannot restore. Both the pass and
// --check use them, so a value that one refuses the other names.
namespace corvane::validate {

// iptables' own limit for a rule comment.
inline constexpr size_t kMaxCommentBytes = 256;

// One unusable value: the key it stands under, the value as written, and why it is refused.
struct Problem {
  std::string key;
  std::string value;
  std::string reason;

  // `port "70000": not a port (0 to 65535)`, the value quoted with its controls escaped.
  std::string Text() const;
  bool operator==(const Problem&) const = default;
};

// Why the text cannot be a rule comment: a control character (which a save would split into
// lines of its own), or more than kMaxCommentBytes bytes. Nothing when it can.
std::optional<std::string> CommentProblem(std::string_view comment);

// Why the text is no interface name by Linux's rules: 1 to 15 bytes, not "." or "..", no "/",
// ":", white space, quote or control character, and (so that iptables cannot take it for an
// option) no leading "-". A trailing "+" (iptables' wildcard) is a name like any other, but
// "+" alone (every interface) is refused.
std::optional<std::string> InterfaceNameProblem(std::string_view name);

// Why the number is no port: outside 0 to 65535.
std::optional<std::string> PortProblem(int64_t port);

// The protocols that a rule's port match works with, each as iptables names and lists it.
const std::vector<std::string_view>& KnownProtocols();

// Why the text is no protocol of KnownProtocols(); the empty text stands for tcp.
std::optional<std::string> ProtoProblem(std::string_view proto);

// An address entry's `ip` in the form in which rules carry it and listings show it: an IPv4
// address in dotted decimal (an IPv4-mapped one as its IPv4 form), or an IPv4 block as its
// base address and prefix ("10.78.0.7/16" as "10.78.0.0/16", a /32 as the bare address). Any
// other text (a host name, a list, a number in another base, IPv6) is an error saying so.
Result<std::string> RuleAddress(std::string_view ip);

// True when a RuleAddress result stands for more than one address.
bool IsBlock(std::string_view ruleAddress);

// Whether the policy places rules at all: a forward policy (from set), or a dnat policy.
bool PlacesRules(const config::PolicyConfig& policy);

// Every unusable value of a policy that places rules, in a fixed order (service_name, name,
// the comment they make, port, proto, iface of a dnat policy, a from of 0.0.0.0). Empty for a
// usable policy and for one that places no rules.
std::vector<Problem> CheckPolicy(const config::PolicyConfig& policy);

// The problems of a network entry: a subnet that is not an IPv4 or IPv6 block, a gateway that
// is given but is no address.
std::vector<Problem> CheckNetwork(const config::NetworkConfig& network);

// The problem of an address entry's `ip`, when it is given and RuleAddress refuses it.
std::optional<Problem> CheckAddressEntry(const config::IPConfig& entry);

}  // namespace corvane::validate
