#include "iptables/rule.h"

namespace corvane::iptables {
namespace {

// How iptables lists a rule that matches any address.
constexpr const char* kAnyAddress = "0.0.0.0/0";

void append(std::vector<std::string>& words, std::initializer_list<std::string> more) {
  words.insert(words.end(), more.begin(), more.end());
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

// The same protocol, addresses and ports, compared whole; the comment does not tell copies
// apart. A match left out of the rule must be absent from the old one too (any address, no
// port), or a policy without a destination would take the rule of another policy with the same
// source and port.
RuleFields ForwardAcceptRule::OlderCopy() const {
  RuleFields older;
  older.proto = proto;
  older.source = source.empty() ? kAnyAddress : source;
  older.destination = destination.empty() ? kAnyAddress : destination;
  older.sourcePort = sourcePort;
  older.destinationPort = destinationPort;
  return older;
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

// DNAT rules with the same protocol, matched port, new destination and comment.
RuleFields DnatRule::OlderCopy() const {
  RuleFields older;
  older.target = "DNAT";
  older.proto = proto;
  older.destinationPort = destinationPort;
  older.toDestination = To();
  older.comment = comment;
  return older;
}

}  // namespace corvane::iptables
