#include "iptables/rule.h"

namespace corvane::iptables {
namespace {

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

}  // namespace corvane::iptables
