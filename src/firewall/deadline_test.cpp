// A pass's deadline and its choice of iptables flavour, on a simulated clock.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/fake_clock_test.h"
#include "common/log.h"
#include "common/log_messages_test.h"
#include "firewall/firewall.h"
#include "firewall/test_fakes.h"

namespace corvane::firewall {
namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

const char* kStart = "FIREWALL: starting full reconciliation";
const char* kForwarding = "FIREWALL: enabling IP forwarding";
const char* kDone = "FIREWALL: full reconciliation completed";

// Each rule takes a minute of the clock; the flavour looks come from a script.
class SlowFilter : public FakePacketFilter {
 public:
  explicit SlowFilter(testing::FakeClock& clock) : clock_(clock) {}

  Status ApplyRule(int64_t pid, const iptables::RuleStep& step) override {
    clock_.Advance(1min);
    return FakePacketFilter::ApplyRule(pid, step);
  }
  iptables::FlavourReport DetectFlavour() override {
    ++looks;
    if (looksAnswer.empty()) return {};
    auto [known, report] = looksAnswer.front();
    looksAnswer.pop_front();
    knownNow = known;
    return report;
  }
  bool FlavourKnown() const override { return knownNow; }
  void SetDeadline(std::optional<Clock::TimePoint> at, const Clock& clock) override {
    deadlines.push_back(at);
    EXPECT_EQ(&clock, &clock_);
  }
  int TakeNotStarted() override { return std::exchange(notStarted, 0); }

  int looks = 0;
  std::deque<std::pair<bool, iptables::FlavourReport>> looksAnswer;
  bool knownNow = true;
  std::vector<std::optional<Clock::TimePoint>> deadlines;
  int notStarted = 0;

 private:
  testing::FakeClock& clock_;
};

class EngineThatTakesTime : public FakeEngine {
 public:
  explicit EngineThatTakesTime(testing::FakeClock& clock) : clock_(clock) {}
  Result<std::string> EnsureNetwork(const Context& ctx, const config::NetworkConfig& n) override {
    clock_.Advance(3min);
    return FakeEngine::EnsureNetwork(ctx, n);
  }

 private:
  testing::FakeClock& clock_;
};

config::PolicyConfig forward(const std::string& service, int port) {
  config::PolicyConfig p;
  p.ServiceName = service;
  p.From = "10.1.0.2";
  p.To = "10.1.0.9";
  p.Port = port;
  return p;
}

class DeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CaptureLogMessages(lines);
    orchestrator.SetPassDeadline(5min, clock);
  }
  void TearDown() override { SetLogSink(nullptr); }

  int run(const config::NetworksConfig& model) {
    return orchestrator.ReconcileAll(Context::Background(),
                                     std::make_shared<const config::NetworksConfig>(model));
  }

  testing::FakeClock clock;
  EngineThatTakesTime engine{clock};
  SlowFilter filter{clock};
  FakeNetworkNamespaces namespaces;
  Orchestrator orchestrator{engine, filter, nullptr, Orchestrator::RuleApply::kPerRule,
                            &namespaces};
  Lines lines;
};

// Four rules a policy (the stateful rule, the accept rule, the deletions of the two raw accept
// shapes of earlier versions: no network of the file holds the ends), a minute
// each: the second policy begins before the deadline and ends after it, the third and fourth do
// not begin. The next pass, given time, does all.
TEST_F(DeadlineTest, NoStepBeginsAfterTheDeadlineAndOneErrorCountsWhatWasLeft) {
  config::NetworksConfig model;
  for (int i = 0; i < 4; ++i) model.Policies.push_back(forward("s" + std::to_string(i), 80 + i));
  const Clock::TimePoint began = clock.Now();
  filter.notStarted = 2;
  EXPECT_EQ(run(model), 1);
  EXPECT_EQ(lines,
            (Lines{kStart, kForwarding, "FIREWALL: processing policy[0]",
                   "FIREWALL: processing policy[1]",
                   "FIREWALL: ERROR the pass reached its deadline of 5m0s: steps not done: 2, "
                   "commands not started: 2; the next pass tries them again",
                   kDone}));
  EXPECT_EQ(filter.calls.size(), 9u);  // forwarding, and four rules for each of two policies
  EXPECT_EQ(filter.calls.back(), "InsertRawAccept(tcp,10.1.0.9,10.1.0.2,81,,s1,retired)");
  EXPECT_TRUE(orchestrator.LastPassIncomplete());
  EXPECT_EQ(filter.deadlines,
            (std::vector<std::optional<Clock::TimePoint>>{began + 5min, std::nullopt}));

  lines.clear();
  filter.calls.clear();
  orchestrator.SetPassDeadline(20min, clock);
  EXPECT_EQ(run(model), 0);
  EXPECT_EQ(lines.back(), kDone);
  EXPECT_EQ(filter.calls.size(), 17u);
  EXPECT_FALSE(orchestrator.LastPassIncomplete());
}

// Networks and addresses are steps too; without a deadline nothing is cut however long it takes.
TEST_F(DeadlineTest, NetworksAndAddressesAreStepsAndNoDeadlineCutsNothing) {
  config::NetworksConfig model;
  model.Networks["a"] = config::NetworkConfig{"net-a", "10.1.0.0/16", ""};
  model.Networks["b"] = config::NetworkConfig{"net-b", "10.2.0.0/16", ""};
  model.IPs["10.1.0.2"] = config::IPConfig{"10.1.0.2", "web", "", ""};
  model.Policies.push_back(forward("api", 80));
  EXPECT_EQ(run(model), 1);
  // Each network takes 3 minutes: the second ends past the deadline, and nothing follows it.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4],
            "FIREWALL: ERROR the pass reached its deadline of 5m0s: steps not done: 2, commands "
            "not started: 0; the next pass tries them again");
  EXPECT_EQ(std::set<std::string>(engine.calls.begin(), engine.calls.end()),
            (std::set<std::string>{"EnsureNetwork(net-a)", "EnsureNetwork(net-b)"}));
  EXPECT_EQ(engine.calls.size(), 2u);
  EXPECT_EQ(filter.calls, (Lines{"EnsureIPForward()"}));

  lines.clear();
  engine.calls.clear();
  orchestrator.SetPassDeadline(Duration::zero(), clock);
  EXPECT_EQ(run(model), 0);
  EXPECT_EQ(lines.back(), kDone);
  EXPECT_EQ(engine.calls.size(), 4u);  // the two networks, the wait and the attachment
  EXPECT_FALSE(orchestrator.LastPassIncomplete());
  EXPECT_EQ(filter.deadlines.back(), std::nullopt);
}

// The first pass looks where Docker's rules are and logs it; while none can be chosen no rule is
// written and every pass looks again; an Engine that came back is looked at again, a change said.
TEST_F(DeadlineTest, TheFlavourIsLookedAtFirstWhileUnknownAndAfterAReconnection) {
  orchestrator.SetPassDeadline(Duration::zero(), clock);
  config::NetworksConfig model;
  model.Policies.push_back(forward("api", 80));
  filter.looksAnswer = {
      {false,
       {"iptables flavour not chosen: in legacy: not listed (signal: killed); in nft: "
        "nothing of Docker's",
        "the legacy tables could not be listed: signal: killed; no iptables flavour is "
        "chosen and no rule is written until a pass can tell where Docker's rules are",
        ""}},
      {true,
       {"iptables flavour legacy (/usr/sbin/iptables-legacy): in legacy: 1 jump to "
        "Docker's chains; in nft: nothing of Docker's",
        "", ""}},
      {true,
       {"iptables flavour nft (/usr/sbin/iptables): in legacy: nothing of Docker's; in "
        "nft: 1 jump to Docker's chains",
        "",
        "iptables flavour changed: rules go to nft (/usr/sbin/iptables, chain FORWARD) now, "
        "not /usr/sbin/iptables-legacy"}},
  };
  EXPECT_EQ(run(model), 2);
  EXPECT_EQ(lines,
            (Lines{kStart,
                   "FIREWALL: iptables flavour not chosen: in legacy: not listed (signal: "
                   "killed); in nft: nothing of Docker's",
                   "FIREWALL: ERROR the legacy tables could not be listed: signal: killed; no "
                   "iptables flavour is chosen and no rule is written until a pass can tell where "
                   "Docker's rules are",
                   kForwarding,
                   "FIREWALL: ERROR no iptables flavour is chosen: the rules of 1 policies are not "
                   "written this pass",
                   kDone}));
  EXPECT_EQ(filter.calls, (Lines{"EnsureIPForward()"}));
  EXPECT_TRUE(orchestrator.LastPassIncomplete());
  EXPECT_EQ(orchestrator.FlavourProblem(),
            "the legacy tables could not be listed: signal: killed; no iptables flavour is chosen "
            "and no rule is written until a pass can tell where Docker's rules are");

  lines.clear();
  filter.calls.clear();
  EXPECT_EQ(run(model), 0);
  EXPECT_EQ(orchestrator.FlavourProblem(), "");
  EXPECT_EQ(lines[1],
            "FIREWALL: iptables flavour legacy (/usr/sbin/iptables-legacy): in legacy: 1 jump to "
            "Docker's chains; in nft: nothing of Docker's");
  EXPECT_EQ(filter.calls.size(), 5u);  // forwarding and the policy's four rules
  EXPECT_FALSE(orchestrator.LastPassIncomplete());

  lines.clear();
  EXPECT_EQ(run(model), 0);
  EXPECT_EQ(filter.looks, 2);  // known, and no reconnection: no look
  EXPECT_EQ(lines[1], kForwarding);

  orchestrator.EngineReconnected();
  lines.clear();
  EXPECT_EQ(run(model), 0);
  EXPECT_EQ(filter.looks, 3);
  EXPECT_EQ(Lines(lines.begin() + 1, lines.begin() + 4),
            (Lines{"FIREWALL: iptables flavour nft (/usr/sbin/iptables): in legacy: nothing of "
                   "Docker's; in nft: 1 jump to Docker's chains",
                   "FIREWALL: iptables flavour changed: rules go to nft (/usr/sbin/iptables, chain "
                   "FORWARD) now, not /usr/sbin/iptables-legacy",
                   kForwarding}));
}

}  // namespace
}  // namespace corvane::firewall
