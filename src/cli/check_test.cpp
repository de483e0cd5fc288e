// The check and the pass make their rules from one plan: every rule that a pass writes shows,
// word for word, in the check's text.

#include "cli/check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "common/log.h"
#include "config/config.h"
#include "firewall/firewall.h"
#include "firewall/test_fakes.h"
#include "iptables/batch.h"
#include "iptables/own_chain.h"

namespace corvane::cli {
namespace {

// Keeps the steps of each batch the pass hands over.
class KeepingPacketFilter : public firewall::FakePacketFilter {
 public:
  Status ApplyBatch(const iptables::RuleBatch& batch) override {
    batches.push_back(batch);
    return FakePacketFilter::ApplyBatch(batch);
  }
  Status ApplyOwnChain(const iptables::OwnChain& chain) override {
    if (!chain.rules.empty()) batches.push_back({chain.pid, chain.table, chain.name, chain.rules});
    return FakePacketFilter::ApplyOwnChain(chain);
  }
  std::vector<iptables::RuleBatch> batches;
};

// The words that follow the chain in the check's command for the step.
std::string words(const iptables::RuleStep& step) {
  return std::visit([](const auto& r) { return fmt::format("{}", fmt::join(r.Spec(), " ")); },
                    step);
}

// The rules of each pass, chain by chain, with the check's text of the same mode.
struct Mode {
  const char* name;
  firewall::Orchestrator::RuleApply apply;
  bool ownChains;
};

TEST(CheckAndPassTest, EveryRuleThePassWritesIsInTheChecksText) {
  SetLogSink([](std::string_view) {});
  Result<config::ConfigPtr> model = config::Decode(R"({
    "networks": {"front": {"network_name": "front-net", "subnet": "172.30.1.0/24"},
                 "back": {"network_name": "back-net", "subnet": "172.30.3.0/24"}},
    "ips": {"172.30.1.10": {"ip": "::ffff:172.30.1.10", "container_name": "web"},
            "172.30.1.12": {"ip": "172.30.1.0/24", "container_name": "wide"},
            "172.30.3.10": {"ip": "172.30.3.10", "container_name": "db"}},
    "policies": [
      {"service_name": "http", "from": "wide", "to": "db", "port": 80},
      {"service_name": "any", "from": "::ffff:172.30.2.0", "port": 53, "proto": "udp"},
      {"service_name": "dns", "selector": "web", "to": "web", "port": 53, "proto": "udp",
       "nat": "dnat", "iface": "eth0"}
    ]})");
  ASSERT_TRUE(model.ok()) << model.error().text();

  for (const Mode& mode :
       {Mode{"shared chains", firewall::Orchestrator::RuleApply::kBatch, false},
        Mode{"own chains", firewall::Orchestrator::RuleApply::kOwnChains, true}}) {
    Check check = DescribePass("networks.json", model.value(), {}, mode.ownChains);
    for (auto [running, masquerading] : {std::pair{true, true}, std::pair{false, false}}) {
      SCOPED_TRACE(fmt::format("{}, the DNAT container {}, {}", mode.name,
                               running ? "runs" : "does not run",
                               masquerading ? "masquerading" : "not masquerading"));
      firewall::FakeEngine engine;
      if (!running) engine.failures["GetContainerPID"] = "container web is not running";
      KeepingPacketFilter filter;
      // Docker's drops name the bridges as the check shows them.
      filter.bridges.bridgeOf = {{"172.30.1.10", "BRIDGE-front-net"},
                                 {"172.30.3.10", "BRIDGE-back-net"}};
      if (masquerading) filter.bridges.masquerades = {{"172.30.0.0/16", "*"}};
      firewall::FakeNetworkNamespaces namespaces;
      firewall::Orchestrator pass(engine, filter, model.value(), mode.apply, &namespaces);
      pass.ReconcileAll(Context::Background(), model.value());

      size_t rules = 0;
      for (const iptables::RuleBatch& b : filter.batches) {
        for (const iptables::RuleStep& step : b.steps) {
          ++rules;
          // The chain a rule goes to is the head of its command, in either mode.
          std::string shown =
              iptables::IsRetired(step)
                  ? "-D PREROUTING " + words(step)
                  : fmt::format("-{} {} {}", mode.ownChains ? "A" : "I",
                                b.table == "filter" && !mode.ownChains ? "CHAIN" : b.chain,
                                words(step));
          bool inText = check.text.find(shown + "\n") != std::string::npos ||
                        check.text.find(shown + ")\n") != std::string::npos;
          EXPECT_TRUE(inText) << b.table << ": " << shown << "\nnot in:\n" << check.text;
        }
      }
      // Two forward policies of two rules each (the stateful rule among them) and their raw
      // accepts: one for each one's packets, the replies of the first where its network does
      // not masquerade, the earlier shapes of the first's packets and of both's replies; and the
      // DNAT rule.
      EXPECT_EQ(rules, masquerading ? 10u : 11u);
    }
  }
  SetLogSink(nullptr);
}

}  // namespace
}  // namespace corvane::cli
