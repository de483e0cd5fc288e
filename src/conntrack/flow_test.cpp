#include "conntrack/flow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::conntrack {
namespace {

Flow forward(std::string source, std::string destination, std::string port = "80",
             std::string proto = "tcp", std::string policy = "p") {
  return Flow{0,  std::move(proto), std::move(source), std::move(destination), std::move(port), "",
              "", std::move(policy)};
}

Flow dnat(int64_t pid, std::string port, std::string address, std::string policy = "p") {
  return Flow{pid, "tcp", "", "", port, std::move(address), port, std::move(policy)};
}

std::vector<std::string> described(const std::vector<Flow>& flows) {
  std::vector<std::string> out;
  for (const Flow& f : flows) out.push_back(f.policy + ": " + f.Describe());
  return out;
}

TEST(FlowTest, OfEachRule) {
  using namespace iptables;
  struct Case {
    const char* name;
    int64_t pid;
    RuleStep rule;
    std::optional<std::string> flow;  // policy and description
  };
  const Case cases[] = {
      {"forward accept", 0,
       ForwardAcceptRule{"FORWARD", "tcp", "10.1.0.2", "10.2.0.3", "", "80", "a-web"},
       "a-web: tcp from 10.1.0.2 to 10.2.0.3 port 80"},
      {"forward accept without a destination", 0,
       ForwardAcceptRule{"DOCKER-USER", "udp", "10.1.2.0/24", "", "", "53", "dns"},
       "dns: udp from 10.1.2.0/24 to any address port 53"},
      {"dnat in a container", 42,
       DnatRule{"", "0.0.0.0/0", "tcp", "8080", "10.2.0.7", "8080", "web"},
       "web: tcp port 8080 to 10.2.0.7:8080 in process 42"},
      {"dnat on a host interface", 0,
       DnatRule{"eth0", "", "tcp", "8080", "10.2.0.7", "8080", "web"},
       "web: tcp port 8080 to 10.2.0.7:8080 on the host"},
      {"the stateful rule", 0, StatefulRule{"FORWARD"}, std::nullopt},
      {"a raw accept rule", 0, RawAcceptRule{"tcp", "10.1.0.2", "10.2.0.3", "", "80", "a-web"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Flow> f = FlowOf(c.pid, c.rule);
    ASSERT_EQ(f.has_value(), c.flow.has_value());
    if (f) {
      EXPECT_EQ(f->policy + ": " + f->Describe(), *c.flow);
    }
  }
}

TEST(FlowTest, Covers) {
  struct Case {
    const char* name;
    Flow outer;
    Flow inner;
    bool covers;
  };
  const Case cases[] = {
      {"the same", forward("10.1.0.2", "10.2.0.3"), forward("10.1.0.2", "10.2.0.3"), true},
      {"another policy's name alone", forward("10.1.0.2", "10.2.0.3", "80", "tcp", "x"),
       forward("10.1.0.2", "10.2.0.3", "80", "tcp", "y"), true},
      {"a block holds its address", forward("10.1.0.0/16", "10.2.0.3"),
       forward("10.1.7.2", "10.2.0.3"), true},
      {"a block holds a smaller block", forward("10.1.0.0/16", "10.2.0.3"),
       forward("10.1.7.0/24", "10.2.0.3"), true},
      {"an address does not hold its block", forward("10.1.7.2", "10.2.0.3"),
       forward("10.1.7.0/24", "10.2.0.3"), false},
      {"any destination holds one", forward("10.1.0.2", ""), forward("10.1.0.2", "10.2.0.3"), true},
      {"one destination does not hold any", forward("10.1.0.2", "10.2.0.3"),
       forward("10.1.0.2", ""), false},
      {"an address outside the block", forward("10.1.0.0/16", "10.2.0.3"),
       forward("10.3.0.2", "10.2.0.3"), false},
      {"an address with a common prefix", forward("10.1.0.1", "10.2.0.3"),
       forward("10.1.0.10", "10.2.0.3"), false},
      {"another port", forward("10.1.0.2", "10.2.0.3", "80"),
       forward("10.1.0.2", "10.2.0.3", "8080"), false},
      {"another protocol", forward("10.1.0.2", "10.2.0.3", "53", "tcp"),
       forward("10.1.0.2", "10.2.0.3", "53", "udp"), false},
      {"the same dnat", dnat(42, "8080", "10.2.0.7"), dnat(42, "8080", "10.2.0.7"), true},
      {"a dnat to another target", dnat(42, "8080", "10.2.0.7"), dnat(42, "8080", "10.2.0.8"),
       false},
      {"a dnat in another container", dnat(42, "8080", "10.2.0.7"), dnat(43, "8080", "10.2.0.7"),
       false},
      {"a forward flow never holds a dnat flow", forward("", "", "80"), dnat(0, "80", "10.2.0.3"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.outer.Covers(c.inner), c.covers);
  }
}

TEST(FlowTest, RevokedAreThoseNoFlowOfNowAdmits) {
  std::vector<Flow> before = {
      forward("10.1.0.2", "10.2.0.3", "80", "tcp", "kept"),
      forward("10.1.0.2", "10.2.0.3", "443", "tcp", "gone"),
      forward("10.1.0.2", "10.2.0.3", "443", "tcp", "gone-too"),  // the same connections
      forward("10.1.0.5", "10.2.0.3", "80", "tcp", "narrowed"),
      forward("10.1.0.6", "10.2.0.3", "22", "tcp", "widened"),
      forward("10.1.0.2", "10.2.0.3", "53", "tcp", "proto-changed"),
      dnat(42, "8080", "10.2.0.7", "dnat-kept"),
      dnat(42, "9090", "10.2.0.7", "dnat-gone"),
  };
  std::vector<Flow> now = {
      forward("10.1.0.2", "10.2.0.3", "80", "tcp", "renamed"),
      forward("10.1.0.5", "10.2.0.4", "80", "tcp", "narrowed"),
      forward("10.1.0.0/24", "10.2.0.3", "22", "tcp", "widened"),
      forward("10.1.0.2", "10.2.0.3", "53", "udp", "proto-changed"),
      dnat(42, "8080", "10.2.0.7", "dnat-kept"),
  };
  EXPECT_EQ(described(Revoked(before, now)),
            (std::vector<std::string>{
                "gone: tcp from 10.1.0.2 to 10.2.0.3 port 443",
                "narrowed: tcp from 10.1.0.5 to 10.2.0.3 port 80",
                "proto-changed: tcp from 10.1.0.2 to 10.2.0.3 port 53",
                "dnat-gone: tcp port 9090 to 10.2.0.7:9090 in process 42",
            }));
  EXPECT_TRUE(Revoked({}, now).empty());
  EXPECT_EQ(Revoked(before, {}).size(), 7u);  // "gone-too" is the same connections as "gone"
}

}  // namespace
}  // namespace corvane::conntrack
