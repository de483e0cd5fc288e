// The sweep of the running containers for our nat chain: when a pass makes it, which containers
// it passes over, what it logs, and --remove-rules' use of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/log_messages_test.h"
#include "firewall/firewall.h"
#include "firewall/test_fakes.h"

namespace corvane::firewall {
namespace {

using Lines = std::vector<std::string>;

// Tests compare the whole captured log with these strings, so wording and order both count. A pass
// over webModel logs these four in this order, and whatever the sweep logs comes after kDone.
const char* kStart = "FIREWALL: starting full reconciliation";
const char* kForwarding = "FIREWALL: enabling IP forwarding";
const char* kPolicy = "FIREWALL: processing policy[0]";
const char* kDone = "FIREWALL: full reconciliation completed";

// One DNAT policy into container web, whose process (FakeEngine's pid) is 4242.
config::ConfigPtr webModel() {
  config::PolicyConfig p;
  p.ServiceName = "web";
  p.To = "10.1.0.3";
  p.Port = 80;
  p.Nat = "dnat";
  p.Selector = "web";
  config::NetworksConfig m;
  m.Policies = {p};
  return std::make_shared<const config::NetworksConfig>(std::move(m));
}

// The filter calls of one own-chain pass over webModel, before any sweep.
const Lines kWebPass = {
    "EnsureIPForward()",
    "ApplyOwnChain(0,filter,FORWARD,CORVANE-FORWARD)",
    "ApplyOwnChain(0,nat,PREROUTING,CORVANE-PREROUTING)",
    "ApplyOwnChain(0,raw,PREROUTING,CORVANE-PREROUTING)",
    "ApplyOwnChain(4242,nat,PREROUTING,CORVANE-PREROUTING)",
    "  InsertPreroutingRuleInContainer(4242,0.0.0.0/0,tcp,80,10.1.0.3,80,web)",
};

// Takes the first list by value, so appending the sweep's calls leaves the shared kWebPass as it
// was for the next comparison.
Lines plus(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Must match word for word the message sweepOwnChains logs for a container whose removal returned
// at least one line.
std::string removal(int64_t pid, const std::string& name) {
  return "FIREWALL: removed chain CORVANE-PREROUTING from the nat table of process " +
         std::to_string(pid) + " (container " + name + ")";
}

// The line that ends a sweep.
std::string swept(int listed, int removed) {
  // The two counts differ by design: listed counts the containers the sweep asked to have cleared,
  // removed only those where something of ours was found. A container that fails or holds nothing
  // raises the first count but not the second.
  return "FIREWALL: swept chain CORVANE-PREROUTING from the running containers: " +
         std::to_string(listed) + " listed, " + std::to_string(removed) + " removed";
}

// Runs an Orchestrator against fakes of the engine, the packet filter and the network namespaces,
// and captures its log. Tests may change the fakes after make(), since the Orchestrator works on
// the fixture's own objects. Calls and log lines are cleared before each pass, while
// engine.runningListings keeps counting through the whole test.
class OwnChainSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CaptureLogMessages(lines);
    // web is written by the pass; old holds a chain of an older file; host runs on the host's
    // network; sidecar shares web's namespace; gone has ended; clean holds nothing of ours;
    // twin shares old's namespace.
    engine.running = {{"web", 4242},  {"old", 5001},   {"host", 5002}, {"sidecar", 5003},
                      {"gone", 5004}, {"clean", 5005}, {"twin", 5006}};
    // With web kept, the sweep drops 5002 for sharing the daemon's namespace, 5003 because it
    // resolves to 4242's, which is marked visited beforehand, and 5004 because its namespace
    // cannot be read. Of 5001 and 5006 the one listed first is taken, so the order of
    // engine.running decides that old is named and not twin. That leaves 5001 and 5005.
    namespaces.own = {5002};
    namespaces.gone = {5004};
    namespaces.joined = {{5003, 4242}, {5006, 5001}};
    // Makes 5005 a container that is asked but yields no lines, which keeps the listed and removed
    // counts apart.
    filter.withoutOwnChain = {5005};
  }
  // The sink writes into the fixture's lines, so it has to be unset before that member is
  // destroyed.
  void TearDown() override { SetLogSink(nullptr); }

  std::unique_ptr<Orchestrator> make(Orchestrator::RuleApply apply) {
    return std::make_unique<Orchestrator>(engine, filter, nullptr, apply, &namespaces);
  }
  // One pass; clears what the one before recorded.
  int pass(Orchestrator& o) {
    // Without this the exact comparisons would also see the calls and messages of earlier passes.
    filter.calls.clear();
    lines.clear();
    return o.ReconcileAll(Context::Background(), webModel());
  }

  FakeEngine engine;
  FakePacketFilter filter;
  FakeNetworkNamespaces namespaces;
  Lines lines;
};

TEST_F(OwnChainSweepTest, TheFirstPassSweepsOthersOnlyAndTheNextOneAfterAReconnectAgain) {
  auto o = make(Orchestrator::RuleApply::kOwnChains);
  EXPECT_EQ(pass(*o), 0);
  EXPECT_EQ(filter.calls, plus(kWebPass, {"RemoveOwnChain(5001,nat,PREROUTING)",
                                          "RemoveOwnChain(5005,nat,PREROUTING)"}))
      << "neither the written container nor one in its or the daemon's namespace, nor a gone "
         "one, nor a second container of a namespace already swept";
  // The count is 2 listed and 1 removed because 5005 returned no lines: it gets no message of its
  // own and shows only in the total.
  EXPECT_EQ(lines, (Lines{kStart, kForwarding, kPolicy, kDone, removal(5001, "old"), swept(2, 1)}))
      << "the sweep follows the pass, whose rules it does not hold up";
  EXPECT_EQ(engine.runningListings, 1);

  // Later passes do not look again.
  EXPECT_EQ(pass(*o), 0);
  // The first sweep took the due flag with exchange(false), so this pass returns from
  // sweepOwnChains before it asks the engine for a list.
  EXPECT_EQ(filter.calls, kWebPass);
  EXPECT_EQ(lines, (Lines{kStart, kForwarding, kPolicy, kDone}));
  EXPECT_EQ(engine.runningListings, 1);

  // The Engine came back: the pass after that sweeps once more.
  o->EngineReconnected();
  EXPECT_EQ(pass(*o), 0);
  EXPECT_EQ(filter.calls, plus(kWebPass, {"RemoveOwnChain(5001,nat,PREROUTING)",
                                          "RemoveOwnChain(5005,nat,PREROUTING)"}));
  EXPECT_EQ(engine.runningListings, 2);
  // The reconnect buys one sweep, not one per pass: the flag is used up again and the listing
  // count stays at 2.
  EXPECT_EQ(pass(*o), 0);
  EXPECT_EQ(engine.runningListings, 2);
}

TEST_F(OwnChainSweepTest, AFailedListIsAWarningAndTheNextPassTriesAgain) {
  auto o = make(Orchestrator::RuleApply::kOwnChains);
  engine.failures["RunningContainers"] =
      "failed to list running containers: Error response from daemon: shutting down";
  // The sweep of a pass reports a failed list as a warning and not through failf, so the pass
  // still returns 0.
  EXPECT_EQ(pass(*o), 0) << "not a failed step";
  EXPECT_EQ(filter.calls, kWebPass);
  EXPECT_EQ(lines, (Lines{kStart, kForwarding, kPolicy, kDone,
                          "FIREWALL: WARNING cannot sweep the running containers for chain "
                          "CORVANE-PREROUTING: failed to list running containers: Error response "
                          "from daemon: shutting down"}));
  engine.failures.clear();
  EXPECT_EQ(pass(*o), 0);
  // The failed call counts as a listing too, so 2 means one failure and one retry. The retry
  // happens without a reconnect because the failure set the due flag again.
  EXPECT_EQ(engine.runningListings, 2);
  EXPECT_EQ(lines, (Lines{kStart, kForwarding, kPolicy, kDone, removal(5001, "old"), swept(2, 1)}));
  EXPECT_EQ(pass(*o), 0);
  EXPECT_EQ(engine.runningListings, 2);
}

TEST_F(OwnChainSweepTest, AFailedRemovalIsAnErrorAndTheNextPassTriesAgain) {
  auto o = make(Orchestrator::RuleApply::kOwnChains);
  engine.running = {{"web", 4242}, {"old", 5001}};
  filter.failures["RemoveOwnChain"] = "iptables-restore of nat CORVANE-PREROUTING failed: boom";
  // Unlike a failed list, a failed removal does go through failf and counts as one failed step.
  EXPECT_EQ(pass(*o), 1);
  // The list itself succeeded, so the closing line still appears, with one container listed and
  // none removed.
  EXPECT_EQ(lines, (Lines{kStart, kForwarding, kPolicy, kDone,
                          "FIREWALL: ERROR removing chain CORVANE-PREROUTING from the nat table of "
                          "process 5001 (container old): iptables-restore of nat "
                          "CORVANE-PREROUTING failed: boom",
                          swept(1, 0)}));
  filter.failures.clear();
  EXPECT_EQ(pass(*o), 0);
  // The callback set the due flag again on failure, which is why this pass lists and asks for 5001
  // once more.
  EXPECT_EQ(engine.runningListings, 2);
  EXPECT_EQ(filter.calls, plus(kWebPass, {"RemoveOwnChain(5001,nat,PREROUTING)"}));
}

// The container whose chain the pass before cleared is not listed again.
TEST_F(OwnChainSweepTest, TheContainersOfTheLastPassAreNotSweptTwice) {
  auto o = make(Orchestrator::RuleApply::kOwnChains);
  engine.running = {{"web", 4242}};
  EXPECT_EQ(pass(*o), 0);
  o->EngineReconnected();
  filter.calls.clear();
  lines.clear();
  // Called directly because pass() always uses webModel. With no policy left, the pass itself
  // clears 4242, which the previous one wrote.
  EXPECT_EQ(
      o->ReconcileAll(Context::Background(), std::make_shared<const config::NetworksConfig>()), 0);
  // 4242 appears once although the sweep also ran, as the second listing below proves. The pids
  // handed to the sweep as kept must therefore include containers just cleared, not only those
  // just written.
  EXPECT_EQ(filter.calls,
            (Lines{"EnsureIPForward()", "ApplyOwnChain(0,filter,FORWARD,CORVANE-FORWARD)",
                   "ApplyOwnChain(0,nat,PREROUTING,CORVANE-PREROUTING)",
                   "ApplyOwnChain(0,raw,PREROUTING,CORVANE-PREROUTING)",
                   "RemoveOwnChain(4242,nat,PREROUTING)"}));
  EXPECT_EQ(engine.runningListings, 2);
}

TEST_F(OwnChainSweepTest, WithoutOwnChainsNothingIsSwept) {
  for (auto apply : {Orchestrator::RuleApply::kPerRule, Orchestrator::RuleApply::kBatch}) {
    SCOPED_TRACE(static_cast<int>(apply));
    auto o = make(apply);
    // The second round runs after a reconnect, so it shows that even then these modes do not
    // sweep.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(pass(*o), 0);
      o->EngineReconnected();
      EXPECT_EQ(lines, (Lines{kStart, kForwarding, kPolicy, kDone}));
      for (const std::string& c : filter.calls) {
        EXPECT_EQ(c.find("RemoveOwnChain"), std::string::npos) << c;
      }
    }
  }
  // The engine is shared by both modes, so this zero covers all four passes.
  EXPECT_EQ(engine.runningListings, 0);
}

TEST_F(OwnChainSweepTest, RemoveRulesSweepsEveryTimeAndTellsWhatWent) {
  auto o = make(Orchestrator::RuleApply::kPerRule);  // as --remove-rules makes it
  std::vector<std::string> removed;
  EXPECT_EQ(o->RemoveRules(Context::Background(), webModel(), removed), 0);
  // The order is fixed: the host's chains first, then the containers the policies name, and the
  // sweep last, so that it can skip 4242.
  EXPECT_EQ(filter.calls,
            (Lines{"RemoveOwnChain(0,filter,FORWARD)", "  comments web",
                   "RemoveOwnChain(0,nat,PREROUTING)", "  comments web",
                   "RemoveOwnChain(0,raw,PREROUTING)", "  comments web",
                   "RemoveOwnChain(4242,nat,PREROUTING)", "  comments web",
                   "  InsertPreroutingRuleInContainer(4242,0.0.0.0/0,tcp,80,10.1.0.3,80,web)",
                   // The sweep's containers are named by no policy: their PREROUTING is not ours.
                   "RemoveOwnChain(5001,nat,PREROUTING)", "RemoveOwnChain(5005,nat,PREROUTING)"}));
  // 5005 was asked as well but has no entry, because a removal that returns no lines adds nothing.
  // 5001 is reported even with 0 rules, since its chain was there.
  EXPECT_EQ(removed,
            (Lines{"host filter: 0 rules of FORWARD", "host nat: 0 rules of PREROUTING",
                   "host raw: 0 rules of PREROUTING", "process 4242 nat: 1 rules of PREROUTING",
                   "process 5001 nat (container old): 0 rules of PREROUTING"}));
  EXPECT_EQ(lines, Lines{kPolicy}) << "what went is told in `removed`, not logged";

  filter.calls.clear();
  removed.clear();
  EXPECT_EQ(o->RemoveRules(Context::Background(), webModel(), removed), 0);
  // Passing a removed list bypasses the due flag, so each call makes its own listing.
  EXPECT_EQ(engine.runningListings, 2);

  lines.clear();
  engine.failures["RunningContainers"] = "failed to list running containers: refused";
  removed.clear();
  // The same failure that a pass only warns about is a failed step here.
  EXPECT_EQ(o->RemoveRules(Context::Background(), webModel(), removed), 1)
      << "what may be left cannot be seen";
  EXPECT_EQ(lines, (Lines{kPolicy,
                          "FIREWALL: ERROR cannot sweep the running containers for chain "
                          "CORVANE-PREROUTING: failed to list running containers: refused"}));
}

// What a removal leaves is told apart from what went, with where it stands; a pass's sweep says
// nothing of it.
TEST_F(OwnChainSweepTest, RemoveRulesTellsWhatItLeftAndWhere) {
  auto o = make(Orchestrator::RuleApply::kPerRule);
  // Keyed by process and table, with 0 standing for the host.
  filter.leftOver["0 filter"] = "chain CORVANE-FORWARD-2 (not ours: it is referenced from INPUT)";
  filter.leftOver["5001 nat"] = "chain CORVANE-PREROUTING-1 (not ours: nothing)";
  std::vector<std::string> removed, left;
  EXPECT_EQ(o->RemoveRules(Context::Background(), webModel(), removed, &left), 0);
  EXPECT_EQ(left,
            (Lines{"host filter: chain CORVANE-FORWARD-2 (not ours: it is referenced from INPUT)",
                   "process 5001 nat (container old): chain CORVANE-PREROUTING-1 (not ours: "
                   "nothing)"}));
  // The same five entries as without leftovers: what stays is reported in addition and takes
  // nothing away from removed.
  EXPECT_EQ(removed.size(), 5u);

  lines.clear();
  EXPECT_EQ(pass(*o), 0);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("not ours") != l.npos; }),
            0);
}

}  // namespace
}  // namespace corvane::firewall
