#include "iptables/rule.h"

namespace corvane::iptables {
namespace {

const std::string kAnyAddress = "0.0.0.0/0";
const std::string kAnyInterface = "*";

void append(std::vector<std::string>& words, std::initializer_list<std::string> more) {
  words.insert(words.end(), more.begin(), more.end());
}

// `prefix` followed by `value`, built by appending: g++ 12 at -O3 warns falsely (-Wrestrict)
// about a literal + std::string here.
std::string prefixed(std::string prefix, const std::string& value) {
  prefix += value;
  return prefix;
}

// The match words iptables lists for a protocol and its ports: "tcp spt:53 dpt:80".
std::vector<std::string> portWords(const std::string& proto, const std::string& sourcePort,
                                   const std::string& destinationPort) {
  std::vector<std::string> words;
  if (sourcePort.empty() && destinationPort.empty()) return words;
  words.push_back(proto);
  if (!sourcePort.empty()) words.push_back(prefixed("spt:", sourcePort));
  if (!destinationPort.empty()) words.push_back(prefixed("dpt:", destinationPort));
  return words;
}

}  // namespace

std::vector<std::string> ForwardAcceptRule::Spec() const {
  std::vector<std::string> words = {"-p", proto};
  if (!source.empty()) append(words, {"-s", source});
  if (!destination.empty()) append(words, {"-d", destination});
  if (!sourcePort.empty()) append(words, {"--sport", sourcePort});
  if (!destinationPort.empty()) append(words, {"--dport", destinationPort});
  append(words, {"-m", "comment", "--comment", comment, "-j", "ACCEPT"});
  return words;
}

// Exactly this rule, whatever its comment: an ACCEPT rule with the same protocol, addresses
// and ports and nothing else (no interface, no other match), so that a rule of the operator's
// with another target or more matches is never taken for one of ours. A match left out of the
// rule must be absent from the old one too (any address, no port), or a policy without a
// destination would take the rule of another policy with the same source and port.
RuleFields ForwardAcceptRule::OlderCopy() const {
  RuleFields older;
  older.exact = true;
  older.target = "ACCEPT";
  older.proto = proto;
  if (!source.empty()) older.source = source;
  if (!destination.empty()) older.destination = destination;
  older.sourcePort = sourcePort;
  older.destinationPort = destinationPort;
  older.anyComment = true;
  return older;
}

RuleFields ForwardAcceptRule::Exact() const {
  RuleFields exact = OlderCopy();
  exact.anyComment = false;
  exact.comment = comment;
  return exact;
}

ForwardAcceptRule ForwardAcceptRule::WithComment(std::string other) const {
  ForwardAcceptRule copy = *this;
  copy.comment = std::move(other);
  return copy;
}

// Built in one aggregate: g++ 12 at -O3 warns falsely (-Wrestrict) about assigning short
// literals to the members one by one.
ListedRule ForwardAcceptRule::Listed() const {
  return ListedRule{"",
                    "ACCEPT",
                    proto,
                    "--",
                    source.empty() ? kAnyAddress : source,
                    destination.empty() ? kAnyAddress : destination,
                    portWords(proto, sourcePort, destinationPort),
                    comment,
                    kAnyInterface,
                    kAnyInterface};
}

// The same words and listing as an accept rule of the forwarding chain; only the chain differs.
ForwardAcceptRule RawAcceptRule::asForward() const {
  return ForwardAcceptRule{"PREROUTING", proto,           source, destination,
                           sourcePort,   destinationPort, comment};
}

std::vector<std::string> RawAcceptRule::Spec() const {
  std::vector<std::string> words;
  if (!inInterface.empty()) append(words, {"-i", inInterface});
  std::vector<std::string> rest = asForward().Spec();
  words.insert(words.end(), rest.begin(), rest.end());
  return words;
}

RuleFields RawAcceptRule::OlderCopy() const {
  RuleFields older = asForward().OlderCopy();
  if (!inInterface.empty()) older.inInterface = inInterface;
  return older;
}

RuleFields RawAcceptRule::Exact() const {
  RuleFields exact = OlderCopy();
  exact.anyComment = false;
  exact.comment = comment;
  return exact;
}

ListedRule RawAcceptRule::Listed() const {
  ListedRule listed = asForward().Listed();
  if (!inInterface.empty()) listed.in = inInterface;
  return listed;
}

RawAcceptRule RawAcceptRule::WithComment(std::string other) const {
  RawAcceptRule copy = *this;
  copy.comment = std::move(other);
  return copy;
}

RawAcceptRule RawAcceptRule::Reply() const {
  return RawAcceptRule{proto, destination, source, destinationPort, sourcePort, comment};
}

std::vector<std::string> DnatRule::Spec() const {
  std::vector<std::string> words;
  if (!inInterface.empty()) {
    append(words, {"-i", inInterface});
  } else {
    append(words, {"-d", destination});
  }
  append(words, {"-p", proto, "--dport", destinationPort, "-m", "comment", "--comment", comment,
                 "-j", "DNAT", "--to", To()});
  return words;
}

// Exactly this DNAT rule, comment included.
RuleFields DnatRule::OlderCopy() const {
  RuleFields older;
  older.exact = true;
  older.target = "DNAT";
  older.proto = proto;
  if (!inInterface.empty()) {
    older.inInterface = inInterface;
  } else {
    older.destination = destination;
  }
  older.destinationPort = destinationPort;
  older.toDestination = To();
  older.comment = comment;
  return older;
}

ListedRule DnatRule::Listed() const {
  std::vector<std::string> matches = portWords(proto, "", destinationPort);
  matches.push_back(prefixed("to:", To()));
  return ListedRule{"",
                    "DNAT",
                    proto,
                    "--",
                    kAnyAddress,
                    inInterface.empty() ? destination : kAnyAddress,
                    std::move(matches),
                    comment,
                    inInterface.empty() ? kAnyInterface : inInterface,
                    kAnyInterface};
}

std::vector<std::string> StatefulRule::Spec() const {
  return {"-m", "state", "--state", "established,related", "-j", "ACCEPT"};
}

// iptables lists the states in capitals, in this order, whatever order they were given in.
RuleFields StatefulRule::Present() const {
  RuleFields present;
  present.exact = true;
  present.target = "ACCEPT";
  present.otherMatches = {"state", "RELATED,ESTABLISHED"};
  return present;
}

ListedRule StatefulRule::Listed() const {
  return ListedRule{"",
                    "ACCEPT",
                    "0",
                    "--",
                    kAnyAddress,
                    kAnyAddress,
                    {"state", "RELATED,ESTABLISHED"},
                    std::nullopt,
                    kAnyInterface,
                    kAnyInterface};
}

}  // namespace corvane::iptables
