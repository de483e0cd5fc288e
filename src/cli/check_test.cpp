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

namespace corvane::cli {
namespace {

// Keeps the steps of each batch the pass hands over.
class KeepingPacketFilter : public firewall::FakePacketFilter {
 public:
  Status ApplyBatch(const iptables::RuleBatch& batch) override {
    batches.push_back(batch);
    return FakePacketFilter::ApplyBatch(batch);
  }
  std::vector<iptables::RuleBatch> batches;
};

// The words that follow the chain in the check's command for the step.
std::string words(const iptables::RuleStep& step) {
  return std::visit([](const auto& r) { return fmt::format("{}", fmt::join(r.Spec(), " ")); },
                    step);
}

TEST(CheckAndPassTest, EveryRuleThePassWritesIsInTheChecksText) {
  SetLogSink([](std::string_view) {});
  Result<config::ConfigPtr> model = config::Decode(R"({
    "networks": {"front": {"network_name": "front-net", "subnet": "172.30.1.0/24"}},
    "ips": {"172.30.1.10": {"ip": "::ffff:172.30.1.10", "container_name": "web"},
            "172.30.1.12": {"ip": "172.30.1.0/24", "container_name": "wide"}},
    "policies": [
      {"service_name": "http", "from": "wide", "to": "web", "port": 80},
      {"service_name": "any", "from": "::ffff:172.30.2.0", "port": 53, "proto": "udp"},
      {"service_name": "dns", "selector": "web", "to": "web", "port": 53, "proto": "udp",
       "nat": "dnat", "iface": "eth0"}
    ]})");
  ASSERT_TRUE(model.ok()) << model.error().text();
  Check check = DescribePass("networks.json", model.value(), {});

  for (bool running : {true, false}) {
    SCOPED_TRACE(running ? "the DNAT container runs" : "it does not run");
    firewall::FakeEngine engine;
    if (!running) engine.failures["GetContainerPID"] = "container web is not running";
    KeepingPacketFilter filter;
    firewall::FakeNetworkNamespaces namespaces;
    firewall::Orchestrator pass(engine, filter, model.value(),
                                firewall::Orchestrator::RuleApply::kBatch, &namespaces);
    pass.ReconcileAll(Context::Background(), model.value());

    size_t rules = 0;
    for (const iptables::RuleBatch& b : filter.batches) {
      for (const iptables::RuleStep& step : b.steps) {
        ++rules;
        std::string shown = words(step);
        bool inText = check.text.find(" " + shown + "\n") != std::string::npos ||
                      check.text.find(" " + shown + ")\n") != std::string::npos;
        EXPECT_TRUE(inText) << b.table << " " << b.chain << ": " << shown << "\nnot in:\n"
                            << check.text;
      }
    }
    // Two forward policies of four rules each (the stateful rule among them), and the DNAT
    // rule.
    EXPECT_EQ(rules, 8u + 1u);
  }
  SetLogSink(nullptr);
}

}  // namespace
}  // namespace corvane::cli
