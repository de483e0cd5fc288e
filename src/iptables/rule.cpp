#include "iptables/rule.h"

namespace corvane::iptables {
namespace {

constexpr const char* kAnyAddress = "0.0.0.0/0";
constexpr const char* kAnyInterface = "*";

void append(std::vector<std::string>& words, std::initializer_list<std::string> more) {
  words.insert(words.end(), more.begin(), more.end());
}

// The match words iptables lists for a protocol and its ports: "tcp spt:53 dpt:80".
std::vector<std::string> portWords(const std::string& proto, const std::string& sourcePort,
                                   const std::string& destinationPort) {
  std::vector<std::string> words;
  if (sourcePort.empty() && destinationPort.empty()) return words;
  words.push_back(proto);
  if (!sourcePort.empty()) words.push_back("spt:" + sourcePort);
  if (!destinationPort.empty()) words.push_back("dpt:" + destinationPort);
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

ListedRule ForwardAcceptRule::Listed() const {
  ListedRule r;
  r.target = "ACCEPT";
  r.prot = proto;
  r.opt = "--";
  r.source = source.empty() ? kAnyAddress : source;
  r.destination = destination.empty() ? kAnyAddress : destination;
  r.matches = portWords(proto, sourcePort, destinationPort);
  r.comment = comment;
  r.in = kAnyInterface;
  r.out = kAnyInterface;
  return r;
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
  ListedRule r;
  r.target = "DNAT";
  r.prot = proto;
  r.opt = "--";
  r.source = kAnyAddress;
  r.destination = inInterface.empty() ? destination : kAnyAddress;
  r.matches = portWords(proto, "", destinationPort);
  r.matches.push_back("to:" + To());
  r.comment = comment;
  r.in = inInterface.empty() ? kAnyInterface : inInterface;
  r.out = kAnyInterface;
  return r;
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
  ListedRule r;
  r.target = "ACCEPT";
  r.prot = "0";
  r.opt = "--";
  r.source = kAnyAddress;
  r.destination = kAnyAddress;
  r.matches = {"state", "RELATED,ESTABLISHED"};
  r.in = kAnyInterface;
  r.out = kAnyInterface;
  return r;
}

}  // namespace corvane::iptables
