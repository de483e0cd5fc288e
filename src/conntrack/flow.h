#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "iptables/rule.h"

namespace corvane::conntrack {

// The connections that one rule of ours admits, as the kernel's connection tracking tells them
// apart: by the original direction's protocol, addresses and destination port, and for a DNAT
// rule by the address and port it sends them to.
struct Flow {
  int64_t pid = 0;  // 0: the host's connections; otherwise those of this process's namespace
  std::string proto;
  std::string source;       // an address or a block; "" any (a DNAT rule's)
  std::string destination;  // an address or a block; "" any
  std::string port;         // the original destination port
  std::string natAddress;   // a DNAT rule's target; "" for a forward accept rule
  std::string natPort;
  std::string policy;  // the comment of the rule, which names its policy

  // The same connections, whichever policy admits them.
  bool SameConnections(const Flow& other) const;
  // Every connection of `other` is one of these (a block holds the address, no address holds
  // every one).
  bool Covers(const Flow& other) const;
  // "tcp from 10.1.0.2 to any address port 80", "tcp port 8080 to 10.2.0.7:8080 in process 42".
  std::string Describe() const;
};

// The flow of a rule in the target `pid` (0: the host): a forward accept rule's or a DNAT
// rule's; none for the rules that only serve them (the stateful and raw accept rules).
std::optional<Flow> FlowOf(int64_t pid, const iptables::RuleStep& rule);

// The flows of `before` whose connections no flow of `now` admits any more, each once.
std::vector<Flow> Revoked(const std::vector<Flow>& before, const std::vector<Flow>& now);

}  // namespace corvane::conntrack
