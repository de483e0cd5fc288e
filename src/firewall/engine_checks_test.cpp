// What a pass checks of the Engine beyond its own requests: the firewall backend that the
// rules depend on, and containers whose default route leaves from another network than the
// file's.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/log_messages_test.h"
#include "firewall/firewall.h"
#include "firewall/test_fakes.h"

namespace corvane::firewall {
namespace {

using config::NetworksConfig;
using Lines = std::vector<std::string>;

const char* kStart = "FIREWALL: starting full reconciliation";
const char* kForwarding = "FIREWALL: enabling IP forwarding";
const char* kDone = "FIREWALL: full reconciliation completed";
// The whole log line, prefix included. EngineProblem() gives the same text without the prefix, so
// the test below cuts it off before comparing.
const std::string kNftablesLine =
    "FIREWALL: ERROR Docker uses its nftables firewall backend: rules in iptables cannot allow "
    "what it drops; start the Docker Engine with its iptables backend (\"firewall-backend\": "
    "\"iptables\" in daemon.json, or dockerd --firewall-backend=iptables)";

// Engine and filter are both fakes here and outlive the orchestrators that a test makes. What was
// learned of the backend stays with each orchestrator, so a new one reads it afresh.
class EngineChecksTest : public ::testing::Test {
 protected:
  void SetUp() override { CaptureLogMessages(lines); }
  void TearDown() override { SetLogSink(nullptr); }

  // One pass of `o`; its log replaces `lines`.
  int pass(Orchestrator& o, NetworksConfig model = {}) {
    lines.clear();
    // With the default empty model the pass has no networks, addresses or policies, which leaves
    // the checks of the Engine and the forwarding step as all that is logged.
    return o.ReconcileAll(Context::Background(),
                          std::make_shared<const NetworksConfig>(std::move(model)));
  }

  FakeEngine engine;
  FakePacketFilter filter;
  Lines lines;
};

// The value read at the first pass is kept and judged again by each later one. The second pass
// therefore logs the ERROR and returns 1 without asking the Engine.
TEST_F(EngineChecksTest, TheBackendIsReadOnceAndAgainAfterAReconnection) {
  engine.firewallBackend = "nftables";
  Orchestrator o(engine, filter, nullptr);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pass(o), 1) << "the ERROR line is a failed step of every pass";
    EXPECT_EQ(lines, (Lines{kStart, kNftablesLine, kForwarding, kDone}));
    EXPECT_EQ(o.EngineProblem(), kNftablesLine.substr(std::string("FIREWALL: ERROR ").size()));
  }
  EXPECT_EQ(engine.backendReads, 1) << "read at the first pass only";

  // The Engine came back, now with iptables.
  engine.firewallBackend = "iptables";
  // Changing the fake alone would go unnoticed, as the kept value is still "nftables". This call
  // makes the next pass read again, which brings the count of reads to 2 and clears the problem.
  o.EngineReconnected();
  EXPECT_EQ(pass(o), 0);
  EXPECT_EQ(lines, (Lines{kStart, kForwarding, kDone}));
  EXPECT_EQ(o.EngineProblem(), "");
  EXPECT_EQ(engine.backendReads, 2);
}

TEST_F(EngineChecksTest, BackendsThatTheRulesServeAddNothing) {
  // The empty string is an Engine that names no backend; it is treated like iptables.
  for (const char* driver : {"iptables", ""}) {
    SCOPED_TRACE(driver);
    engine.firewallBackend = driver;
    // The fake is shared by both rounds, so its count starts again for each new orchestrator.
    engine.backendReads = 0;
    Orchestrator o(engine, filter, nullptr);
    EXPECT_EQ(pass(o), 0);
    EXPECT_EQ(lines, (Lines{kStart, kForwarding, kDone}));
    EXPECT_EQ(o.EngineProblem(), "");
    EXPECT_EQ(engine.backendReads, 1);
  }
}

// A failed read is a warning, the last value read holds, and the next pass reads again.
TEST_F(EngineChecksTest, AFailedReadIsTriedAgainByTheNextPass) {
  const std::string cause =
      "failed to read the Docker Engine's firewall backend: Cannot connect to the Docker daemon "
      "at unix:///var/run/docker.sock. Is the docker daemon running?";
  // Failures are keyed by the method's name, and the text given here comes out unchanged behind
  // "WARNING".
  engine.failures["FirewallBackend"] = cause;
  Orchestrator o(engine, filter, nullptr);
  // A WARNING is no failed step, so the pass returns 0. Nothing has been read yet either, so there
  // is no backend to complain of.
  EXPECT_EQ(pass(o), 0);
  EXPECT_EQ(lines, (Lines{kStart, "FIREWALL: WARNING " + cause, kForwarding, kDone}));

  engine.failures.clear();
  engine.firewallBackend = "nftables";
  // No reconnection is needed after a failed read: the value is still missing, so this pass asks
  // by itself.
  EXPECT_EQ(pass(o), 1);
  EXPECT_EQ(lines, (Lines{kStart, kNftablesLine, kForwarding, kDone}));
  // Failed reads count too: one that failed and one that succeeded.
  EXPECT_EQ(engine.backendReads, 2);

  // A reconnection whose read fails keeps what was known.
  engine.failures["FirewallBackend"] = cause;
  o.EngineReconnected();
  EXPECT_EQ(pass(o), 1);
  // Both lines appear: the WARNING for the read that failed now, and the ERROR for the "nftables"
  // still held from the pass before. Only the second counts, hence the 1 above.
  EXPECT_EQ(lines,
            (Lines{kStart, "FIREWALL: WARNING " + cause, kNftablesLine, kForwarding, kDone}));
  EXPECT_EQ(engine.backendReads, 3);
}

// Leaves the IPv6 gateway empty and the priority at 0 unless given, so two such routes tie on both
// and the network name decides between them.
docker::EndpointRoute route(std::string address, std::string gateway, int64_t priority = 0) {
  return docker::EndpointRoute{std::move(address), std::move(gateway), "", priority};
}

// The route on Docker's default bridge, the rival of the file's network in the rows below.
const docker::EndpointRoute kBridge = route("172.17.0.2", "172.17.0.1");

// The container web has 10.1.0.7 on the file's network FILE-NET (gateway 10.1.0.1) and is the
// source of a forward policy, or of two.
TEST_F(EngineChecksTest, ASourceWhoseDefaultRouteLeavesFromAnotherNetworkIsWarnedOnce) {
  // The rows turn on Docker's order. With "net-a" and "bridge" both at priority 0 and without an
  // IPv6 gateway, "bridge" comes first by name and the line is due; "app-net" comes before
  // "bridge", so none is. Priority 1 on "net-a" beats the name, and priority 5 on "zz" beats
  // "app-net".
  struct Row {
    const char* what;
    // The Docker name of the file's network. Its place before or after "bridge" in byte order
    // settles the rows where priorities tie.
    std::string fileNet;
    // Whether the container runs, its address on each network and its route on each, as they were
    // before the pass. Where the file's network is missing here, the pass attaches the container
    // itself and must count that network too.
    docker::ContainerInfo seen;
    bool attachFails;
    std::string warning;  // "" for none
  } rows[] = {
      {"started on the default bridge, attached now to a name after it",
       "net-a",
       {true, {{"bridge", "172.17.0.2"}}, {{"bridge", kBridge}}},
       false,
       "FIREWALL: WARNING container web routes through network bridge (gateway 172.17.0.1): its "
       "traffic leaves from 172.17.0.2, not from the file's address 10.1.0.7; start it on "
       "network net-a (docker run --network net-a --ip 10.1.0.7), or disconnect it from bridge"},
      {"attached now to a name before the bridge",
       "app-net",
       {true, {{"bridge", "172.17.0.2"}}, {{"bridge", kBridge}}},
       false,
       ""},
      {"found attached behind the bridge",
       "net-a",
       {true,
        {{"bridge", "172.17.0.2"}, {"net-a", "10.1.0.7"}},
        {{"bridge", kBridge}, {"net-a", route("10.1.0.7", "10.1.0.1")}}},
       false,
       "FIREWALL: WARNING container web routes through network bridge (gateway 172.17.0.1): its "
       "traffic leaves from 172.17.0.2, not from the file's address 10.1.0.7; start it on "
       "network net-a (docker run --network net-a --ip 10.1.0.7), or disconnect it from bridge"},
      {"found attached with a higher gateway priority (Engine 28)",
       "net-a",
       {true,
        {{"bridge", "172.17.0.2"}, {"net-a", "10.1.0.7"}},
        {{"bridge", kBridge}, {"net-a", route("10.1.0.7", "10.1.0.1", 1)}}},
       false,
       ""},
      {"another network of higher priority wins over the name",
       "app-net",
       {true,
        {{"bridge", "172.17.0.2"}, {"zz", "10.9.0.3"}},
        {{"bridge", kBridge}, {"zz", route("10.9.0.3", "10.9.0.1", 5)}}},
       false,
       "FIREWALL: WARNING container web routes through network zz (gateway 10.9.0.1): its "
       "traffic leaves from 10.9.0.3, not from the file's address 10.1.0.7; start it on network "
       "app-net (docker run --network app-net --ip 10.1.0.7), or disconnect it from zz"},
      {"a stopped container shows no gateways",
       "net-a",
       {false, {{"bridge", ""}}, {{"bridge", route("", "")}}},
       false,
       ""},
      {"the attachment failed",
       "net-a",
       {true, {{"bridge", "172.17.0.2"}}, {{"bridge", kBridge}}},
       true,
       ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Replaced whole for each row, so no network of the row before is left on the container.
    engine.inspections = {{"web", r.seen}};
    engine.failures.clear();
    // Fails the attachment while the inspection still works. The container then has no address on
    // the file's network, and no line about its route is expected.
    if (r.attachFails) engine.failures["ConnectContainer"] = "failed to connect container web";
    NetworksConfig m;
    m.Networks["a"] = config::NetworkConfig{r.fileNet, "10.1.0.0/16", "10.1.0.1"};
    m.IPs["10.1.0.7"] = config::IPConfig{"10.1.0.7", "web", "", ""};
    config::PolicyConfig p;
    p.ServiceName = "api";
    p.From = "web";
    p.To = "10.2.0.5";
    p.Port = 80;
    m.Policies = {p, p};  // two policies of the same source: one line
    filter.bridges = {};  // an Engine without raw drops: no line about raw accepts in between
    Orchestrator o(engine, filter, nullptr);
    // The result is not checked: the row with the failed attachment differs from the others there,
    // and the subject is the warning alone.
    pass(o, m);
    Lines warnings;
    for (const std::string& l : lines) {
      // Picks out the route lines by words they all share, so the rows need not spell out the rest
      // of the log.
      if (l.find("routes through") != std::string::npos) warnings.push_back(l);
    }
    // Compares the whole list: a second line for the second policy would fail the row just as a
    // missing one would.
    EXPECT_EQ(warnings, r.warning.empty() ? Lines{} : Lines{r.warning});
    if (!r.warning.empty()) {
      // Said at the source's first policy.
      auto at = std::find(lines.begin(), lines.end(), r.warning);
      // Makes sure that there is a line before the warning, as the next check reads it.
      ASSERT_NE(at, lines.begin());
      EXPECT_EQ(*(at - 1), "FIREWALL: processing policy[0]");
    }
  }
}

// A file network without a gateway in the file still has one at Docker: attached now, it wins
// by its name, and nothing is said.
TEST_F(EngineChecksTest, AFileNetworkWithoutAGatewayInTheFileStillCounts) {
  engine.inspections = {
      {"web", docker::ContainerInfo{true, {{"bridge", "172.17.0.2"}}, {{"bridge", kBridge}}}}};
  NetworksConfig m;
  m.Networks["a"] = config::NetworkConfig{"app-net", "10.1.0.0/16", ""};
  m.IPs["10.1.0.7"] = config::IPConfig{"10.1.0.7", "web", "", ""};
  config::PolicyConfig p;
  p.ServiceName = "api";
  p.From = "web";
  p.Port = 80;
  m.Policies = {p};
  Orchestrator o(engine, filter, nullptr);
  pass(o, m);
  // Shows that the attachment was made in this very pass, so the silence is about a network the
  // inspection did not list.
  EXPECT_EQ(engine.calls.back(), "ConnectContainer(web,app-net,10.1.0.7)");
  for (const std::string& l : lines) EXPECT_EQ(l.find("routes through"), std::string::npos) << l;
}

// Only a forward source is warned of: a container that the file names elsewhere only, or
// through an address block, gets no line.
TEST_F(EngineChecksTest, OnlyAForwardSourceIsWarnedOf) {
  engine.inspections = {
      {"web", docker::ContainerInfo{true, {{"bridge", "172.17.0.2"}}, {{"bridge", kBridge}}}}};
  NetworksConfig m;
  m.Networks["a"] = config::NetworkConfig{"net-a", "10.1.0.0/16", "10.1.0.1"};
  m.IPs["10.1.0.7"] = config::IPConfig{"10.1.0.7", "web", "", ""};
  config::PolicyConfig to;
  to.ServiceName = "in";
  // An address that the file gives to no container, so this policy has no source whose route could
  // be checked; web is only its destination.
  to.From = "10.2.0.5";
  to.To = "web";
  to.Port = 80;
  config::PolicyConfig block;
  block.ServiceName = "blk";
  // The base address of network "a", which is not the address the file gives to web, although web
  // lies inside that network.
  block.From = "10.1.0.0";
  block.Port = 81;
  m.Policies = {to, block};
  Orchestrator o(engine, filter, nullptr);
  pass(o, m);
  for (const std::string& l : lines) EXPECT_EQ(l.find("routes through"), std::string::npos) << l;
  // ip_forward, then for each: the stateful rule, the accept rule and its two raw accepts.
  EXPECT_EQ(filter.calls.size(), 9u) << "both policies were placed";
}

// Checks the choice by itself, without an orchestrator. Priority is compared first, then whether
// there is an IPv6 gateway too, and on a full tie the first in the map's name order stays.
TEST(ChooseDefaultRoute, DockersOrder) {
  using Routes = std::map<std::string, docker::EndpointRoute>;
  // The one route here with both gateways. At priority 0 it beats "bridge" although "zeta" comes
  // later by name, and it loses once "bridge" has priority 2. In the last row -1 loses to 0
  // although "alpha" is seen first.
  docker::EndpointRoute dual = route("10.5.0.2", "10.5.0.1");
  dual.ipv6Gateway = "fd00:5::1";
  struct Row {
    const char* what;
    Routes routes;
    std::string network;  // "" for none
  } rows[] = {
      {"no networks", {}, ""},
      {"no gateways", {{"a", route("", "")}, {"b", route("", "")}}, ""},
      {"by name", {{"zeta", route("10.3.0.2", "10.3.0.1")}, {"bridge", kBridge}}, "bridge"},
      {"a network without a gateway is passed over",
       {{"alpha", route("10.4.0.2", "")}, {"bridge", kBridge}},
       "bridge"},
      {"both gateways before the name", {{"bridge", kBridge}, {"zeta", dual}}, "zeta"},
      {"the priority before both gateways",
       {{"bridge", route("172.17.0.2", "172.17.0.1", 2)}, {"zeta", dual}},
       "bridge"},
      {"a negative priority after the rest",
       {{"alpha", route("10.6.0.2", "10.6.0.1", -1)}, {"bridge", kBridge}},
       "bridge"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::optional<DefaultRoute> got = ChooseDefaultRoute(r.routes);
    // No route at all compares as the empty name, which the rows without a usable gateway expect.
    EXPECT_EQ(got ? got->network : "", r.network);
    if (got) {
      // Gateway and address must come from the same entry as the name, since the warning prints
      // all three together.
      EXPECT_EQ(got->gateway, r.routes.at(r.network).gateway);
      EXPECT_EQ(got->address, r.routes.at(r.network).address);
    }
  }
}

}  // namespace
}  // namespace corvane::firewall
