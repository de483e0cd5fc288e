/*
 * Runs whole reconciliation passes of the Orchestrator against a fake Engine, packet filter and
 * namespaces, then compares the recorded calls and log lines, word for word and in order. Each
 * test builds a NetworksConfig, hands it to ReconcileAll and reads back what the fakes and the log
 * capture gathered. Failures are planted in the fakes under the name of the method that is to
 * fail, with the error text as the value. The per-rule way of applying rules is the yardstick: the
 * batch and own-chain ways must log the same policy lines. Tests about what one pass remembers of
 * the last keep a single Orchestrator; the others take a new one for each pass. The last test
 * checks the lookup of a network for an address without a pass.
 */
#include "firewall/firewall.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/log_messages_test.h"
#include "firewall/test_fakes.h"

namespace corvane::firewall {
namespace {

using config::IPConfig;
using config::NetworkConfig;
using config::NetworksConfig;
using config::PolicyConfig;
using Lines = std::vector<std::string>;

// These are whole log lines, compared for equality, so a change to the wording in the pass has to
// be made here as well.
const char* kStart = "FIREWALL: starting full reconciliation";
const char* kForwarding = "FIREWALL: enabling IP forwarding";
const char* kDone = "FIREWALL: full reconciliation completed";
// What the first own-chain pass logs after kDone when the Engine runs no other container.
const char* kNothingSwept =
    "FIREWALL: swept chain CORVANE-PREROUTING from the running containers: 0 listed, 0 removed";

// Fills the config by position, so the arguments must follow the field order of NetworkConfig.
// Without a gateway the field stays empty, and the pass logs it as "gateway=)".
NetworkConfig network(std::string name, std::string subnet, std::string gateway = "") {
  return NetworkConfig{std::move(name), std::move(subnet), std::move(gateway)};
}

// The fourth field is left empty. The address a container is attached with comes from the key in
// NetworksConfig::IPs, not from the ip given here; the table in
// AddressesAreAttachedToTheNetworkThatHoldsThem passes "ignored" to show it.
IPConfig address(std::string ip, std::string container, std::string selector = "") {
  return IPConfig{std::move(ip), std::move(container), std::move(selector), ""};
}

// Owns the fakes and the captured log. Googletest builds a new fixture for each TEST_F, so tests
// start with empty records, but rows looped over inside one test share them and have to clear what
// the row before left.
class PassTest : public ::testing::Test {
 protected:
  // From here on each log message is appended to `lines`, which is what lets a test compare the
  // order of messages within a pass.
  void SetUp() override { CaptureLogMessages(lines); }
  // The sink writes into `lines`, which dies with the fixture, so it has to be taken out before a
  // later message can reach it.
  void TearDown() override { SetLogSink(nullptr); }

  // Runs one pass; the number of its failed steps lands in `failed`.
  void run(NetworksConfig model) {
    // The Orchestrator takes a shared pointer to a const model, so the model is moved into one and
    // cannot change during the pass.
    auto cfg = std::make_shared<const NetworksConfig>(std::move(model));
    // A new Orchestrator for each call means that nothing is remembered from an earlier run(). A
    // test that depends on such memory has to build its own and call ReconcileAll on it
    // repeatedly.
    Orchestrator o(engine, filter, nullptr, Orchestrator::RuleApply::kPerRule, &namespaces);
    failed = o.ReconcileAll(Context::Background(), cfg);
  }

  FakeEngine engine;
  FakePacketFilter filter;
  FakeNetworkNamespaces namespaces;
  Lines lines;
  // A pass returns zero or more failed steps, so -1 shows that run() has not been called yet.
  int failed = -1;
};

// Forwarding is switched on even when the model asks for nothing, while the Engine is not asked
// anything at all.
TEST_F(PassTest, EmptyModelOnlyEnablesForwarding) {
  run({});
  EXPECT_EQ(lines, (Lines{kStart, kForwarding, kDone}));
  EXPECT_EQ(filter.calls, Lines{"EnsureIPForward()"});
  EXPECT_TRUE(engine.calls.empty());
}

TEST_F(PassTest, FailedForwardingIsLoggedAndThePhasesStillRun) {
  // The planted text holds a line break. It has to come out unchanged inside one log entry, not
  // split into two.
  filter.failures["EnsureIPForward"] = "failed to enable ip_forward: exit status 1\noutput: ro";
  NetworksConfig m;
  m.Networks["front"] = network("frontnet", "10.1.0.0/16", "10.1.0.1");
  run(m);
  EXPECT_EQ(lines, (Lines{kStart, kForwarding,
                          "FIREWALL: ERROR enabling ip_forward: failed to enable ip_forward: exit "
                          "status 1\noutput: ro",
                          "FIREWALL: ensuring network front (frontnet, subnet=10.1.0.0/16, "
                          "gateway=10.1.0.1)",
                          kDone}));
  // The network was still ensured after the forwarding step had failed, which shows that one
  // failed phase does not end the pass.
  EXPECT_EQ(engine.calls, Lines{"EnsureNetwork(frontnet)"});
  EXPECT_EQ(failed, 1) << "the failed step is counted";
}

// The key "front" and the network name "frontnet" differ on purpose: log lines about the entry
// carry the key, the Engine gets the name. The subnet "bad" reaches the log as written, so the
// pass does not check it before it announces the step.
TEST_F(PassTest, NetworkFailureNamesTheEntryKey) {
  engine.failures["EnsureNetwork"] = "failed to list networks: boom";
  NetworksConfig m;
  m.Networks["front"] = network("frontnet", "bad", "");
  run(m);
  // Entries 0 and 1 are the start and forwarding lines, so the networks phase begins at index 2.
  EXPECT_EQ(lines[2], "FIREWALL: ensuring network front (frontnet, subnet=bad, gateway=)");
  EXPECT_EQ(lines[3], "FIREWALL: ERROR ensuring network front: failed to list networks: boom");
  EXPECT_EQ(lines[4], kDone);
}

TEST_F(PassTest, AnExistingNetworkThatDiffersIsAWarningAndThePassGoesOn) {
  // Notes are stored under the network's own name, not its key in the model. A note stands for a
  // step that succeeded with a remark, unlike an entry in `failures`, and so it gives a WARNING
  // line and leaves the failure count at 0.
  engine.networkNotes["frontnet"] = "Docker network frontnet has subnet 10.9.0.0/16, ...";
  NetworksConfig m;
  m.Networks["front"] = network("frontnet", "10.1.0.0/16", "10.1.0.1");
  run(m);
  EXPECT_EQ(lines, (Lines{kStart, kForwarding,
                          "FIREWALL: ensuring network front (frontnet, subnet=10.1.0.0/16, "
                          "gateway=10.1.0.1)",
                          "FIREWALL: WARNING network front: Docker network frontnet has subnet "
                          "10.9.0.0/16, ...",
                          kDone}));
  EXPECT_EQ(failed, 0) << "a tolerated step";
}

TEST_F(PassTest, AddressesAreAttachedToTheNetworkThatHoldsThem) {
  // One address entry over a few networks. The expected network is given by name, because that is
  // what the connect call takes; in the second row the key is "label" but the container must join
  // "real".
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, NetworkConfig>> networks;
    std::string key;
    std::string wantNetwork;  // empty: no network found
  } cases[] = {
      {"the subnet holds the address",
       {{"a", network("net-a", "10.1.0.0/16")}},
       "10.1.2.3",
       "net-a"},
      {"the network's name counts, not its key",
       {{"label", network("real", "10.1.0.0/16")}},
       "10.1.0.9",
       "real"},
      {"an unparsable subnet is skipped for another that holds it",
       {{"bad", network("net-bad", "10.1.0.0")}, {"good", network("net-good", "10.0.0.0/8")}},
       "10.1.0.5",
       "net-good"},
      {"only an unparsable subnet", {{"bad", network("net-bad", "10.1.0.0/33")}}, "10.1.0.5", ""},
      {"the address lies in no subnet", {{"a", network("net-a", "10.1.0.0/16")}}, "10.2.0.1", ""},
      {"the key is not an address", {{"a", network("net-a", "10.1.0.0/16")}}, "web-1", ""},
      {"an IPv6 subnet holds an IPv6 key",
       {{"v6", network("net6", "fd00::/64")}},
       "fd00::5",
       "net6"},
  };
  // run() brings a new Orchestrator, but the Engine fake and the log belong to the fixture.
  // Without the two clears a row would also see the calls and lines of the rows before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    engine.calls.clear();
    lines.clear();
    NetworksConfig m;
    for (const auto& [k, n] : c.networks) m.Networks[k] = n;
    // The ip field holds a text that is no address, so a pass that read it instead of the map key
    // would fail to match the expected connect call.
    m.IPs[c.key] = address("ignored", "web");
    run(m);
    std::vector<std::string> attach;
    // The networks phase calls EnsureNetwork for the model's entries, also for those whose subnet
    // does not parse. Dropping these calls leaves what the addresses phase did.
    for (const auto& call : engine.calls) {
      if (!call.starts_with("EnsureNetwork")) attach.push_back(call);
    }
    // With a single address entry the pass ends in that entry's one line followed by kDone. So
    // tail[0] is the line about the address, whatever number of networks was logged before it.
    Lines tail(lines.end() - 2, lines.end());
    if (c.wantNetwork.empty()) {
      EXPECT_TRUE(attach.empty());
      EXPECT_EQ(tail[0], "FIREWALL: WARNING no network found for IP " + c.key + " (container=web)");
    } else {
      // The wait comes before the connect, and its limit of ten seconds is part of the recorded
      // call. The address in the connect is the key as written, also for the IPv6 row.
      EXPECT_EQ(attach, (Lines{"WaitForContainerRunning(web,10s)",
                               "ConnectContainer(web," + c.wantNetwork + "," + c.key + ")"}));
      EXPECT_EQ(tail[0], "FIREWALL: connecting container web to network " + c.wantNetwork +
                             " with IP " + c.key);
    }
  }
}

// What the wait's last inspection shows decides whether the container is connected: an
// attachment that is already there is never touched again.
TEST_F(PassTest, AttachmentSeenByTheWaitDecidesTheConnect) {
  struct Row {
    const char* what;
    std::optional<docker::ContainerInfo> seen;
    bool connects;
    std::string line;  // the line after "connecting container ..."; "" for none
  } rows[] = {
      {"no inspection succeeded", std::nullopt, true, ""},
      {"attached elsewhere only", docker::ContainerInfo{true, {{"bridge", "172.17.0.2"}}, {}}, true,
       ""},
      {"attached with that address",
       docker::ContainerInfo{true, {{"bridge", "172.17.0.2"}, {"net-a", "10.1.0.7"}}, {}}, false,
       "FIREWALL: container web already connected to network net-a with IP 10.1.0.7"},
      {"a stopped container keeps its fixed address",
       docker::ContainerInfo{false, {{"net-a", "10.1.0.7"}}, {}}, false,
       "FIREWALL: container web already connected to network net-a with IP 10.1.0.7"},
      {"attached with another address", docker::ContainerInfo{true, {{"net-a", "10.1.0.9"}}, {}},
       false,
       "FIREWALL: ERROR container web is connected to network net-a with IP 10.1.0.9, not with "
       "IP 10.1.0.7: disconnect it to have the address changed"},
      {"attached without a known address", docker::ContainerInfo{false, {{"net-a", ""}}, {}}, false,
       "FIREWALL: ERROR container web is connected to network net-a with IP (none), not with IP "
       "10.1.0.7: disconnect it to have the address changed"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    engine.calls.clear();
    // Inspections stay in the fake from row to row, so they are cleared first. A row without a
    // value then really has no inspection to offer.
    engine.inspections.clear();
    lines.clear();
    if (r.seen) engine.inspections["web"] = *r.seen;
    NetworksConfig m;
    m.Networks["a"] = network("net-a", "10.1.0.0/16");
    m.IPs["10.1.0.7"] = address("10.1.0.7", "web");
    run(m);
    // The wait is expected in each row, since it is the wait's inspection that decides; only the
    // connect depends on the row.
    Lines want = {"EnsureNetwork(net-a)", "WaitForContainerRunning(web,10s)"};
    if (r.connects) want.push_back("ConnectContainer(web,net-a,10.1.0.7)");
    EXPECT_EQ(engine.calls, want);
    // Skips the start, forwarding, network and connecting lines at the front and kDone at the end.
    // When the row expects no line, the log has 5 entries, so begin + 4 equals end - 1 and the
    // range is empty.
    Lines tail(lines.begin() + 4, lines.end() - 1);
    EXPECT_EQ(tail, r.line.empty() ? Lines{} : Lines{r.line});
    // The expected count is read from the expected line: an ERROR counts as one failed step, while
    // "already connected" or no line counts as none.
    EXPECT_EQ(failed, r.line.find("ERROR") != std::string::npos ? 1 : 0);
  }
}

// Both the wait and the connect fail here. The failed wait gives a warning and does not hold back
// the connect, whose own error is then logged, and the pass still reaches kDone.
TEST_F(PassTest, ContainerThatNeverRunsIsConnectedAnyway) {
  engine.failures["WaitForContainerRunning"] = "timeout waiting for container web to be running";
  engine.failures["ConnectContainer"] =
      "failed to connect container web to network net-a: Error response from daemon: no such "
      "container";
  NetworksConfig m;
  m.Networks["a"] = network("net-a", "10.1.0.0/16");
  m.IPs["10.1.0.7"] = address("10.1.0.7", "web");
  // Read before the pass starts, so a deadline set during the pass must lie at least ten seconds
  // after it. The upper bound of eleven gives the pass one second to reach the wait.
  auto before = Context::Clock::now();
  run(m);
  EXPECT_EQ(engine.calls, (Lines{"EnsureNetwork(net-a)", "WaitForContainerRunning(web,10s)",
                                 "ConnectContainer(web,net-a,10.1.0.7)"}));
  // The first three lines are the start, the forwarding and the network; the rest belongs to the
  // address entry.
  EXPECT_EQ(Lines(lines.begin() + 3, lines.end()),
            (Lines{"FIREWALL: connecting container web to network net-a with IP 10.1.0.7",
                   "FIREWALL: WARNING container web not running yet: timeout waiting for "
                   "container web to be running, connecting anyway",
                   "FIREWALL: ERROR connecting container web to net-a: failed to connect "
                   "container web to network net-a: Error response from daemon: no such container",
                   kDone}));
  // The wait ran under its own 10-second context, released as soon as the wait returned; the
  // attachment ran under the pass's context, without a deadline.
  ASSERT_EQ(engine.waitContexts.size(), 1u);
  const Context& waitCtx = engine.waitContexts[0];
  // Asserted, not just expected, because the next lines dereference the deadline.
  ASSERT_TRUE(waitCtx.Deadline().has_value());
  EXPECT_GE(*waitCtx.Deadline() - before, std::chrono::seconds(10));
  EXPECT_LE(*waitCtx.Deadline() - before, std::chrono::seconds(11));
  // The reason is cancellation, not an expired deadline, so the context was released when the wait
  // gave up and not left to run out its ten seconds.
  EXPECT_EQ(waitCtx.Err(), "context canceled");
  EXPECT_FALSE(engine.connectHadDeadline);
  EXPECT_FALSE(engine.passContextHadDeadline);
}

// One policy over a small model with two containers.
struct PolicyCase {
  const char* what;
  PolicyConfig policy;
  // EnsureIPForward() is left out of the rows because the loop puts it in front of each
  // expectation.
  std::vector<std::string> wantFilter;  // packet filter calls after EnsureIPForward
  std::vector<std::string> wantEngine;  // engine calls of the policy phase
  Lines wantLines;                      // lines after "processing policy[0]"
  // The path of the program decides which chain takes the forward rules. The comparison is with
  // the whole path: /usr/sbin/iptables-legacy gives DOCKER-USER, but /sbin/iptables-legacy gives
  // FORWARD. The defaults from here down let a row leave out the fields it has no use for.
  std::string binary = "/usr/sbin/iptables";
  // Keyed by the fake's method name, with the error text as the value. The text has to turn up
  // unchanged at the end of the expected log line.
  std::map<std::string, std::string> filterFailures = {};
  std::map<std::string, std::string> engineFailures = {};
};

// What a forward policy asks of the packet filter: the stateful rule, the accept rule, and the
// raw accepts for its packets and, retired, the old shape of their replies.
std::vector<std::string> forwardCalls(const std::string& chain, const std::string& from,
                                      const std::string& to, const std::string& proto,
                                      const std::string& port, const std::string& comment) {
  return {
      "EnsureEstablishedRelated(" + chain + ")",
      fmt::format("InsertForwardAccept({},{},{},{},,{},{})", chain, from, to, proto, port, comment),
      fmt::format("InsertRawAccept({},{},{},,{},{})", proto, from, to, port, comment),
      fmt::format("InsertRawAccept({},{},{},{},,{},retired)", proto, to, from, port, comment)};
}

// The service is fixed to "api", so rules carry the comment "api" unless named() changes it. An
// empty proto is left for the pass to fill in, which makes it tcp in the rules but prints it empty
// in the line for an unhandled pattern.
PolicyConfig policy(std::string from, std::string to, int64_t port, std::string proto = "") {
  PolicyConfig p;
  p.ServiceName = "api";
  p.From = std::move(from);
  p.To = std::move(to);
  p.Port = port;
  p.Proto = std::move(proto);
  return p;
}

// Sets the two parts of the rule comment. Both present are joined as "web-api", a name alone keeps
// the dash as "web-", a service alone stands by itself, and neither gives an empty comment.
PolicyConfig named(PolicyConfig p, std::string name, std::string service) {
  p.Name = std::move(name);
  p.ServiceName = std::move(service);
  return p;
}

// The selector names the container whose namespace is to take the rule, while To is the address
// the traffic is sent to. The iface matters only when that container has no PID. The policy should
// have an empty From, because a policy with a source becomes a forward rule whatever its nat says.
PolicyConfig nat(PolicyConfig p, std::string nat, std::string selector, std::string iface = "") {
  p.Nat = std::move(nat);
  p.Selector = std::move(selector);
  p.Iface = std::move(iface);
  return p;
}

// The rows follow the order in which the pass tells policies apart. A source makes a forward
// policy. Without one, a nat value makes a nat policy, whose target is resolved first and which
// places a rule only for the exact value "dnat". What is left, such as a policy with just a
// destination, is logged as unhandled.
TEST_F(PassTest, PoliciesBecomeRules) {
  const std::string fwd = "InsertForwardAccept(";
  const std::string est = "EnsureEstablishedRelated(FORWARD)";
  // Planted as the Engine's error and also built into the expected warnings, so both sides use the
  // same text.
  const std::string noPid = "container db is not running";
  PolicyCase cases[] = {
      {"names resolve and the default protocol is tcp",
       policy("web", "db", 5432),
       forwardCalls("FORWARD", "10.1.0.2", "10.1.0.3", "tcp", "5432", "api"),
       {},
       {}},
      {"the legacy program puts forward rules into DOCKER-USER",
       policy("web", "db", 5432, "udp"),
       forwardCalls("DOCKER-USER", "10.1.0.2", "10.1.0.3", "udp", "5432", "api"),
       {},
       {},
       "/usr/sbin/iptables-legacy"},
      {"any other program path means FORWARD",
       policy("web", "db", 1),
       forwardCalls("FORWARD", "10.1.0.2", "10.1.0.3", "tcp", "1", "api"),
       {},
       {},
       "/sbin/iptables-legacy"},
      {"a missing port is the text 0 and the comment joins name and service",
       named(policy("10.1.0.2", "10.9.9.9", 0), "web", "api"),
       forwardCalls("FORWARD", "10.1.0.2", "10.9.9.9", "tcp", "0", "web-api"),
       {},
       {}},
      {"a name without a service and neither give web- and the empty comment",
       named(policy("web", "", 80), "web", ""),
       forwardCalls("FORWARD", "10.1.0.2", "", "tcp", "80", "web-"),
       {},
       {}},
      {"from without to leaves the destination out",
       named(policy("web", "", 80), "", ""),
       forwardCalls("FORWARD", "10.1.0.2", "", "tcp", "80", ""),
       {},
       {}},
      {"an address ending in .0 becomes its /24 block",
       policy("10.1.2.0", "db", 22),
       forwardCalls("FORWARD", "10.1.2.0/24", "10.1.0.3", "tcp", "22", "api"),
       {},
       {}},
      {"IPv4-mapped addresses, given or resolved, are written in their IPv4 form",
       policy("::ffff:10.1.0.2", "mapped", 80),
       forwardCalls("FORWARD", "10.1.0.2", "10.1.0.4", "tcp", "80", "api"),
       {},
       {}},
      {"an IPv4-mapped block ending in .0 is its /24 block",
       policy("::ffff:10.1.2.0", "", 80),
       forwardCalls("FORWARD", "10.1.2.0/24", "", "tcp", "80", "api"),
       {},
       {}},
      {"a dnat target that resolves to an IPv4-mapped address",
       nat(policy("", "mapped", 53), "dnat", "web"),
       {"InsertPreroutingRuleInContainer(4242,0.0.0.0/0,tcp,53,10.1.0.4,53,api)"},
       {"GetContainerPID(web)"},
       {}},
      {"an unresolved source places no rule",
       policy("ghost", "db", 22),
       {},
       {},
       {"RESOLVER: no IP found for ghost in networks.json config"}},
      {"an unresolved destination places no rule",
       policy("web", "ghost", 22),
       {},
       {},
       {"RESOLVER: no IP found for ghost in networks.json config"}},
      {"from and nat together: only the forward rule",
       nat(policy("web", "db", 80), "dnat", "db"),
       forwardCalls("FORWARD", "10.1.0.2", "10.1.0.3", "tcp", "80", "api"),
       {},
       {}},
      {"a failed stateful rule is logged and the accept rule still inserted",
       policy("web", "db", 80),
       forwardCalls("FORWARD", "10.1.0.2", "10.1.0.3", "tcp", "80", "api"),
       {},
       {"FIREWALL: ERROR ensuring established/related rule in FORWARD: iptables -w -I FORWARD "
        "failed: exit status 4\noutput: x",
        "FIREWALL: ERROR inserting FORWARD ACCEPT rule: y",
        "FIREWALL: ERROR inserting raw PREROUTING ACCEPT rule: r",
        "FIREWALL: ERROR inserting raw PREROUTING ACCEPT rule: r"},
       "/usr/sbin/iptables",
       {{"EnsureEstablishedRelated", "iptables -w -I FORWARD failed: exit status 4\noutput: x"},
        {"InsertForwardAccept", "y"},
        {"InsertRawAccept", "r"}}},
      {"only to: the unhandled line with the port as a number and proto as written",
       policy("", "db", 0),
       {},
       {},
       {"FIREWALL: policy[0] unhandled pattern \u2014 service=api container= selector= from= "
        "to=db port=0 proto= nat="}},
      {"dnat into the selector container's namespace",
       nat(policy("", "db", 53, "udp"), "dnat", "web"),
       {"InsertPreroutingRuleInContainer(4242,0.0.0.0/0,udp,53,10.1.0.3,53,api)"},
       {"GetContainerPID(web)"},
       {}},
      {"a failed container rule is logged",
       nat(policy("", "db", 80), "dnat", "web"),
       {"InsertPreroutingRuleInContainer(4242,0.0.0.0/0,tcp,80,10.1.0.3,80,api)"},
       {"GetContainerPID(web)"},
       {"FIREWALL: ERROR inserting container PREROUTING rule: nsenter iptables failed: exit "
        "status 1\noutput: "},
       "/usr/sbin/iptables",
       {{"InsertPreroutingRuleInContainer", "nsenter iptables failed: exit status 1\noutput: "}}},
      {"no PID and no iface: the warning alone",
       nat(policy("", "web", 80), "dnat", "db"),
       {},
       {"GetContainerPID(db)"},
       {"FIREWALL: WARNING cannot get PID for container db: " + noPid + ", trying host rules"},
       "/usr/sbin/iptables",
       {},
       {{"GetContainerPID", noPid}}},
      {"no PID with an iface: the host interface rule",
       nat(policy("", "web", 80), "dnat", "db", "eth0"),
       {"InsertPreroutingRuleOnInterface(eth0,tcp,80,10.1.0.2,80,api)"},
       {"GetContainerPID(db)"},
       {"FIREWALL: WARNING cannot get PID for container db: " + noPid + ", trying host rules",
        "FIREWALL: ERROR inserting interface PREROUTING rule: z"},
       "/usr/sbin/iptables",
       {{"InsertPreroutingRuleOnInterface", "z"}},
       {{"GetContainerPID", noPid}}},
      {"another nat value resolves the target but places nothing",
       nat(policy("", "db", 80), "DNAT", "web"),
       {},
       {},
       {}},
      {"another nat value still warns about an unresolved target",
       nat(policy("", "ghost", 80), "snat", "web"),
       {},
       {},
       {"RESOLVER: no IP found for ghost in networks.json config",
        "FIREWALL: WARNING cannot resolve target ghost for nat policy"}},
      {"a nat policy without to warns with the empty text and asks no resolver",
       nat(policy("", "", 80), "dnat", "web"),
       {},
       {},
       {"FIREWALL: WARNING cannot resolve target  for nat policy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Replacing both fakes drops the calls, failures and program path of the row before. The row's
    // own settings therefore have to be made after this, not before.
    filter = FakePacketFilter();
    engine = FakeEngine();
    filter.binary = c.binary;
    filter.failures = c.filterFailures;
    engine.failures = c.engineFailures;
    lines.clear();
    NetworksConfig m;
    m.IPs["10.1.0.2"] = address("10.1.0.2", "web");
    // The container is called "other" and only the selector is "db", so the rows that name db show
    // that a selector resolves just as a container name does.
    m.IPs["10.1.0.3"] = address("10.1.0.3", "other", "db");
    m.IPs["::ffff:10.1.0.4"] = address("::ffff:10.1.0.4", "mapped");
    m.Policies.push_back(c.policy);
    // No networks: the addresses phase only warns, so what follows comes from the policy.
    run(m);
    // The whole list is compared, so a rule placed beyond those the row names fails the test, as
    // does one in the wrong order.
    Lines want = c.wantFilter;
    want.insert(want.begin(), "EnsureIPForward()");
    EXPECT_EQ(filter.calls, want);
    EXPECT_EQ(engine.calls, c.wantEngine);
    // The lines before this one come from the addresses phase and are not the row's concern. The
    // assertion below must hold before `at + 1` is formed, as stepping past the end is undefined.
    auto at = std::find(lines.begin(), lines.end(), "FIREWALL: processing policy[0]");
    ASSERT_NE(at, lines.end());
    Lines wantLines = c.wantLines;
    // With kDone added, the comparison also proves that nothing else was logged between the policy
    // and the end of the pass.
    wantLines.push_back(kDone);
    EXPECT_EQ(Lines(at + 1, lines.end()), wantLines);
  }
}

// Both policies lack a source, a destination and a nat value, so each is logged as unhandled. The
// index in the line is the place in the file, counted from 0. Fields are printed as they were
// written: the first policy shows an empty proto, not the tcp a rule would get.
TEST_F(PassTest, PoliciesRunInFileOrderWithTheirIndex) {
  NetworksConfig m;
  m.Policies = {policy("", "", 0), policy("", "", 7, "icmp")};
  m.Policies[1].ContainerName = "c";
  run(m);
  EXPECT_EQ(lines, (Lines{kStart, kForwarding, "FIREWALL: processing policy[0]",
                          "FIREWALL: policy[0] unhandled pattern \u2014 service=api container= "
                          "selector= from= to= port=0 proto= nat=",
                          "FIREWALL: processing policy[1]",
                          "FIREWALL: policy[1] unhandled pattern \u2014 service=api container=c "
                          "selector= from= to= port=7 proto=icmp nat=",
                          kDone}));
}

// The progress hook hears each policy as it ends and each address entry after the first as the
// next begins; RulesLastPass counts the rules of the latest pass alone, two a forward policy
// where the Engine keeps no drops in raw (the stateful rule and its accept).
TEST_F(PassTest, ProgressAndTheRulesOfThePass) {
  NetworksConfig m;
  m.Networks["front"] = network("front-net", "10.1.0.0/16");
  m.IPs["10.1.0.2"] = address("10.1.0.2", "web");
  m.IPs["10.1.0.3"] = address("10.1.0.3", "db");
  // The policy in the middle matches no pattern. It is still reported as progress but adds no
  // rules and no failed step, so the two others account for the whole count: 2 times 2 is 4.
  m.Policies = {policy("10.1.0.2", "10.1.0.3", 80), policy("", "", 0),
                policy("10.1.0.3", "10.1.0.2", 53, "udp")};
  Orchestrator o(engine, filter, nullptr, Orchestrator::RuleApply::kPerRule, &namespaces);
  // The hook writes to the log, so its reports land in `lines` between the pass's own messages,
  // and one list shows which came first.
  o.SetProgress([](std::string_view phase, size_t done, size_t total) {
    Logf("TEST: {} {} of {}", phase, done, total);
  });
  auto cfg = std::make_shared<const NetworksConfig>(m);
  // The second pass goes through the same Orchestrator. A counter that was not reset would read 8
  // there instead of 4.
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    lines.clear();
    EXPECT_EQ(o.ReconcileAll(Context::Background(), cfg), 0);
    EXPECT_EQ(o.RulesLastPass(), 4);
    Lines progress;
    // Keeps the hook's reports and the policy lines in their logged order. Two addresses give a
    // single report, 1 of 2, made as the second one starts.
    for (const std::string& l : lines) {
      if (l.starts_with("TEST: ") || l.starts_with("FIREWALL: processing policy")) {
        progress.push_back(l);
      }
    }
    EXPECT_EQ(progress, (Lines{"TEST: addresses 1 of 2", "FIREWALL: processing policy[0]",
                               "TEST: policies 1 of 3", "FIREWALL: processing policy[1]",
                               "TEST: policies 2 of 3", "FIREWALL: processing policy[2]",
                               "TEST: policies 3 of 3"}));
  }
}

// Containers that have just started get their addresses and DNAT rules before the rest of the
// file, in every way of applying rules (with own chains, their chains alone: the host's are
// written by the full pass, never emptied in between); then the full pass runs as it always does.
TEST_F(PassTest, StartedContainersComeFirst) {
  NetworksConfig m;
  m.Networks["front"] = network("front-net", "10.1.0.0/16");
  m.IPs["10.1.0.2"] = address("10.1.0.2", "web");
  m.IPs["10.1.0.3"] = address("10.1.0.3", "proxy");
  // Only the third policy puts a rule into proxy's namespace. The first, a forward policy that
  // leads to proxy, and the second, which belongs to web, have to wait for the full pass.
  m.Policies = {policy("web", "proxy", 80), nat(policy("", "web", 8080), "dnat", "web"),
                nat(policy("", "proxy", 53, "udp"), "dnat", "proxy")};
  auto cfg = std::make_shared<const NetworksConfig>(m);
  const std::string dnat = "InsertPreroutingRuleInContainer(4242,0.0.0.0/0,udp,53,10.1.0.3,53,api)";
  // Holds what the packet filter should be asked before the full pass begins. Calls with two
  // leading spaces are rules handed over inside the transaction named on the line above them.
  struct Row {
    Orchestrator::RuleApply apply;
    Lines firstFilterCalls;
  } rows[] = {
      {Orchestrator::RuleApply::kPerRule, {dnat}},
      {Orchestrator::RuleApply::kBatch, {"ApplyBatch(4242,nat,PREROUTING)", "  " + dnat}},
      {Orchestrator::RuleApply::kOwnChains,
       {"ApplyOwnChain(4242,nat,PREROUTING,CORVANE-PREROUTING)", "  " + dnat}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.apply));
    engine.calls.clear();
    filter.calls.clear();
    lines.clear();
    // Each way starts with an Orchestrator that has run no pass. For own chains that matters,
    // because the sweep line is logged after the first pass alone.
    Orchestrator o(engine, filter, nullptr, r.apply, &namespaces);
    // The connect fails three times in this call: once for proxy in the early placement, then for
    // web and proxy in the full pass. The result of 2 shows that the early failure is not counted.
    engine.failures["ConnectContainer"] = "address in use";
    EXPECT_EQ(o.ReconcileAll(Context::Background(), cfg, {"proxy"}), 2)
        << "the full pass's failures alone";
    engine.failures.clear();
    ASSERT_GE(engine.calls.size(), 3u);
    // No EnsureNetwork comes before these three calls, so the early placement attaches to the
    // network without setting it up first. The assertion above guards the three steps from begin.
    EXPECT_EQ(Lines(engine.calls.begin(), engine.calls.begin() + 3),
              (Lines{"WaitForContainerRunning(proxy,10s)",
                     "ConnectContainer(proxy,front-net,10.1.0.3)", "GetContainerPID(proxy)"}));
    ASSERT_GE(filter.calls.size(), r.firstFilterCalls.size());
    EXPECT_EQ(Lines(filter.calls.begin(), filter.calls.begin() + r.firstFilterCalls.size()),
              r.firstFilterCalls);
    // The full pass opens with the forwarding switch, so its appearance right after the early
    // rules marks where the one ends and the other begins.
    EXPECT_EQ(filter.calls[r.firstFilterCalls.size()], "EnsureIPForward()");
    ASSERT_GE(lines.size(), 5u);
    // The early placement logs four lines before kStart. The policy keeps its index 2 from the
    // file, although it is the first one handled.
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 5),
              (Lines{"FIREWALL: placing the started containers first: proxy",
                     "FIREWALL: connecting container proxy to network front-net with IP 10.1.0.3",
                     "FIREWALL: ERROR connecting container proxy to front-net: address in use",
                     "FIREWALL: processing policy[2]", kStart}));
    // With own chains the first pass ends with the sweep, which the next one has no need of.
    if (r.apply == Orchestrator::RuleApply::kOwnChains) {
      EXPECT_EQ(lines.back(), kNothingSwept);
      // Taken off so that the rest can be compared with the log of the next pass, which has no
      // sweep line.
      lines.pop_back();
    }
    EXPECT_EQ(lines.back(), kDone);
    // The full pass after it is the same as one without started containers.
    const Lines fullLines(lines.begin() + 4, lines.end());
    const Lines fullEngine(engine.calls.begin() + 3, engine.calls.end());
    const Lines fullFilter(filter.calls.begin() + r.firstFilterCalls.size(), filter.calls.end());
    engine.calls.clear();
    filter.calls.clear();
    lines.clear();
    // The same failure is planted again, because the log to compare with holds its error lines.
    engine.failures["ConnectContainer"] = "address in use";
    // Runs without a list of started containers on the same Orchestrator. Its log, Engine calls
    // and filter calls must equal what remained after the early part was cut off above.
    o.ReconcileAll(Context::Background(), cfg);
    engine.failures.clear();
    EXPECT_EQ(lines, fullLines);
    EXPECT_EQ(engine.calls, fullEngine);
    EXPECT_EQ(filter.calls, fullFilter);
  }
}

TEST_F(PassTest, EachPassResolvesAgainstItsOwnModel) {
  Orchestrator o(engine, filter, nullptr, Orchestrator::RuleApply::kPerRule, &namespaces);
  NetworksConfig first;
  first.IPs["10.1.0.2"] = address("10.1.0.2", "web");
  first.Policies = {policy("web", "", 80)};
  NetworksConfig second = first;
  second.IPs.clear();
  second.IPs["10.1.0.8"] = address("10.1.0.8", "web");
  o.ReconcileAll(Context::Background(), std::make_shared<const NetworksConfig>(first));
  o.ReconcileAll(Context::Background(), std::make_shared<const NetworksConfig>(second));
  EXPECT_EQ(filter.calls.back(), "InsertRawAccept(tcp,,10.1.0.8,80,,api,retired)");
  // A forward policy makes four filter calls: stateful, accept, raw accept and the retired raw
  // accept. Counted from the end, the accept is the third, hence size() - 3.
  EXPECT_EQ(filter.calls[filter.calls.size() - 3],
            "InsertForwardAccept(FORWARD,10.1.0.8,,tcp,,80,api)");
}

// The model of the batch tests: two forward policies, a container DNAT, an interface DNAT
// (no PID for "db") and a second container DNAT in the same namespace.
NetworksConfig batchModel() {
  NetworksConfig m;
  m.IPs["10.1.0.2"] = address("10.1.0.2", "web");
  m.IPs["10.1.0.3"] = address("10.1.0.3", "other", "db");
  // The rules for one target are spread over the list: forward policies at 0 and 3, DNAT into web
  // at 1 and 4, the interface rule at 2. Other tests rely on these places when they cut the list
  // to its first one or two policies or give names by index, so new policies belong at the end.
  m.Policies = {policy("web", "db", 5432), nat(policy("", "db", 80), "dnat", "web"),
                nat(policy("", "web", 8080), "dnat", "db", "eth0"), policy("web", "", 53, "udp"),
                nat(policy("", "db", 443), "dnat", "web")};
  return m;
}

// Fails the PID lookup for db and lets it succeed for web, so that one model can yield both
// container rules and an interface rule. The failures map is keyed by method and could not tell
// the two containers apart.
class BatchEngine : public FakeEngine {
 public:
  Result<int64_t> GetContainerPID(const Context& ctx, const std::string& container,
                                  const std::string& id) override {
    // The base method runs first, also for db, so the failed lookup goes through the fake's own
    // handling like the others.
    Result<int64_t> pid = FakeEngine::GetContainerPID(ctx, container, id);
    if (container == "db") return Error("container db is not running");
    return pid;
  }
};

TEST_F(PassTest, BatchKeepsEachTargetsRulesInFileOrderForOneTransaction) {
  BatchEngine eng;
  Orchestrator o(eng, filter, nullptr, Orchestrator::RuleApply::kBatch, &namespaces);
  o.ReconcileAll(Context::Background(), std::make_shared<const NetworksConfig>(batchModel()));
  // Targets appear in the order in which the policies first need them: policy 0 opens the host's
  // filter and raw batches, policy 1 the one for process 4242, policy 2 the host's nat batch.
  // Policies 3 and 4 then join batches that exist already. A leading 0 stands for the host's own
  // namespace.
  EXPECT_EQ(
      filter.calls,
      (Lines{"EnsureIPForward()", "ApplyBatch(0,filter,FORWARD)",
             "  EnsureEstablishedRelated(FORWARD)",
             "  InsertForwardAccept(FORWARD,10.1.0.2,10.1.0.3,tcp,,5432,api)",
             "  EnsureEstablishedRelated(FORWARD)",
             "  InsertForwardAccept(FORWARD,10.1.0.2,,udp,,53,api)", "ApplyBatch(0,raw,PREROUTING)",
             "  InsertRawAccept(tcp,10.1.0.2,10.1.0.3,,5432,api)",
             "  InsertRawAccept(tcp,10.1.0.3,10.1.0.2,5432,,api,retired)",
             "  InsertRawAccept(udp,10.1.0.2,,,53,api)",
             "  InsertRawAccept(udp,,10.1.0.2,53,,api,retired)", "ApplyBatch(4242,nat,PREROUTING)",
             "  InsertPreroutingRuleInContainer(4242,0.0.0.0/0,tcp,80,10.1.0.3,80,api)",
             "  InsertPreroutingRuleInContainer(4242,0.0.0.0/0,tcp,443,10.1.0.3,443,api)",
             "ApplyBatch(0,nat,PREROUTING)",
             "  InsertPreroutingRuleOnInterface(eth0,tcp,8080,10.1.0.2,8080,api)"}));
  // The per-policy lines are the per-rule path's.
  Lines batchLines = lines;
  // The first log is saved above and the capture emptied, so that the same model can run rule by
  // rule with separate fakes and its log be compared with the saved one.
  lines.clear();
  FakePacketFilter perRuleFilter;
  BatchEngine perRuleEngine;
  Orchestrator perRule(perRuleEngine, perRuleFilter, nullptr, Orchestrator::RuleApply::kPerRule,
                       &namespaces);
  perRule.ReconcileAll(Context::Background(), std::make_shared<const NetworksConfig>(batchModel()));
  EXPECT_EQ(batchLines, lines);
}

TEST_F(PassTest, AFailedTransactionIsLoggedOnceAndItsTargetGoesRuleByRule) {
  BatchEngine eng;
  filter.failures["ApplyBatch"] =
      "iptables-restore of filter FORWARD failed: exit status 2\noutput: line 2 failed";
  // Fails the accept in the rule-by-rule retry as well. Its error is then logged once, after the
  // warning about the transaction, and the rules behind it are still tried.
  filter.failures["InsertForwardAccept"] = "boom";
  Orchestrator o(eng, filter, nullptr, Orchestrator::RuleApply::kBatch, &namespaces);
  NetworksConfig m = batchModel();
  m.Policies.resize(2);  // one forward policy and one container DNAT
  o.ReconcileAll(Context::Background(), std::make_shared<const NetworksConfig>(m));
  // Each target shows up twice: the indented calls are the transaction that was refused, and the
  // same calls without the indent are the retry. The retry for one target is finished before the
  // next target's transaction starts.
  EXPECT_EQ(
      filter.calls,
      (Lines{"EnsureIPForward()", "ApplyBatch(0,filter,FORWARD)",
             "  EnsureEstablishedRelated(FORWARD)",
             "  InsertForwardAccept(FORWARD,10.1.0.2,10.1.0.3,tcp,,5432,api)",
             "EnsureEstablishedRelated(FORWARD)",
             "InsertForwardAccept(FORWARD,10.1.0.2,10.1.0.3,tcp,,5432,api)",
             "ApplyBatch(0,raw,PREROUTING)", "  InsertRawAccept(tcp,10.1.0.2,10.1.0.3,,5432,api)",
             "  InsertRawAccept(tcp,10.1.0.3,10.1.0.2,5432,,api,retired)",
             "InsertRawAccept(tcp,10.1.0.2,10.1.0.3,,5432,api)",
             "InsertRawAccept(tcp,10.1.0.3,10.1.0.2,5432,,api,retired)",
             "ApplyBatch(4242,nat,PREROUTING)",
             "  InsertPreroutingRuleInContainer(4242,0.0.0.0/0,tcp,80,10.1.0.3,80,api)",
             "InsertPreroutingRuleInContainer(4242,0.0.0.0/0,tcp,80,10.1.0.3,80,api)"}));
  // This is the last policy's line. The warnings all come after it, because the batches are
  // applied once the policies have been gone through. The planted text is the same for each
  // target, so the raw and nat warnings quote the filter message too.
  auto at = std::find(lines.begin(), lines.end(), "FIREWALL: processing policy[1]");
  ASSERT_NE(at, lines.end());
  EXPECT_EQ(
      Lines(at + 1, lines.end()),
      (Lines{"FIREWALL: WARNING applying the rules of the host's filter FORWARD chain in one "
             "transaction failed, applying them one by one: iptables-restore of filter FORWARD "
             "failed: exit status 2\noutput: line 2 failed",
             "FIREWALL: ERROR inserting FORWARD ACCEPT rule: boom",
             "FIREWALL: WARNING applying the rules of the host's raw PREROUTING chain in one "
             "transaction failed, applying them one by one: iptables-restore of filter FORWARD "
             "failed: exit status 2\noutput: line 2 failed",
             "FIREWALL: WARNING applying the rules of the nat PREROUTING chain of process "
             "4242 in one transaction failed, applying them one by one: iptables-restore of filter "
             "FORWARD failed: exit status 2\noutput: line 2 failed",
             kDone}));
}

TEST_F(PassTest, OwnChainsWriteEveryHostTableAndEachContainerThatHadRules) {
  BatchEngine eng;
  Orchestrator o(eng, filter, nullptr, Orchestrator::RuleApply::kOwnChains, &namespaces);
  o.ReconcileAll(Context::Background(), std::make_shared<const NetworksConfig>(batchModel()));
  // The order differs from the batch way: the host's filter, nat and raw chains come first in that
  // fixed order, and the containers' chains follow. The host's nat chain therefore stands before
  // raw, although its rule comes from a later policy.
  EXPECT_EQ(filter.calls,
            (Lines{"EnsureIPForward()", "ApplyOwnChain(0,filter,FORWARD,CORVANE-FORWARD)",
                   "  EnsureEstablishedRelated(FORWARD)",
                   "  InsertForwardAccept(FORWARD,10.1.0.2,10.1.0.3,tcp,,5432,api)",
                   "  EnsureEstablishedRelated(FORWARD)",
                   "  InsertForwardAccept(FORWARD,10.1.0.2,,udp,,53,api)",
                   "ApplyOwnChain(0,nat,PREROUTING,CORVANE-PREROUTING)",
                   "  InsertPreroutingRuleOnInterface(eth0,tcp,8080,10.1.0.2,8080,api)",
                   "ApplyOwnChain(0,raw,PREROUTING,CORVANE-PREROUTING)",
                   "  InsertRawAccept(tcp,10.1.0.2,10.1.0.3,,5432,api)",
                   "  InsertRawAccept(tcp,10.1.0.3,10.1.0.2,5432,,api,retired)",
                   "  InsertRawAccept(udp,10.1.0.2,,,53,api)",
                   "  InsertRawAccept(udp,,10.1.0.2,53,,api,retired)",
                   "ApplyOwnChain(4242,nat,PREROUTING,CORVANE-PREROUTING)",
                   "  InsertPreroutingRuleInContainer(4242,0.0.0.0/0,tcp,80,10.1.0.3,80,api)",
                   "  InsertPreroutingRuleInContainer(4242,0.0.0.0/0,tcp,443,10.1.0.3,443,api)"}));
  // The per-policy lines are the per-rule path's; the sweep follows them.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kNothingSwept);
  // Leaves out the sweep line, which the per-rule way does not log, so that the rest can be
  // compared directly.
  Lines ownLines(lines.begin(), lines.end() - 1);
  lines.clear();
  FakePacketFilter perRuleFilter;
  BatchEngine perRuleEngine;
  Orchestrator perRule(perRuleEngine, perRuleFilter, nullptr, Orchestrator::RuleApply::kPerRule,
                       &namespaces);
  perRule.ReconcileAll(Context::Background(), std::make_shared<const NetworksConfig>(batchModel()));
  EXPECT_EQ(ownLines, lines);
  // Only own chains write the host's tables after the whole plan, so only they list them ahead.
  EXPECT_EQ(filter.aheadListings, 1);
  EXPECT_EQ(perRuleFilter.aheadListings, 0);

  // Only the first policy is left: every host chain is written with what is left, the
  // container's chain and its jump are removed, and the pass after that no longer visits it.
  NetworksConfig m = batchModel();
  m.Policies.resize(1);
  // These passes use the Orchestrator from above, which still knows that process 4242 was given a
  // chain. Pass 0 has it removed and forgets it; pass 1 shows that the removal is not repeated.
  for (int pass = 0; pass < 2; ++pass) {
    filter.calls.clear();
    o.ReconcileAll(Context::Background(), std::make_shared<const NetworksConfig>(m));
    // The host's nat chain is written although it has no rules left. This is how the rule for eth0
    // from the first pass goes away: the chain is replaced by an empty one.
    Lines want = {"EnsureIPForward()",
                  "ApplyOwnChain(0,filter,FORWARD,CORVANE-FORWARD)",
                  "  EnsureEstablishedRelated(FORWARD)",
                  "  InsertForwardAccept(FORWARD,10.1.0.2,10.1.0.3,tcp,,5432,api)",
                  "ApplyOwnChain(0,nat,PREROUTING,CORVANE-PREROUTING)",
                  "ApplyOwnChain(0,raw,PREROUTING,CORVANE-PREROUTING)",
                  "  InsertRawAccept(tcp,10.1.0.2,10.1.0.3,,5432,api)",
                  "  InsertRawAccept(tcp,10.1.0.3,10.1.0.2,5432,,api,retired)"};
    // The removal comes after the host's chains have been written, hence at the end of the list.
    if (pass == 0) want.push_back("RemoveOwnChain(4242,nat,PREROUTING)");
    EXPECT_EQ(filter.calls, want) << "pass " << pass;
  }
}

TEST_F(PassTest, OwnChainsTakeTheForwardingChainOfTheLegacyFlavourAndLogAFailedWrite) {
  BatchEngine eng;
  // The legacy program changes only the chain that is jumped from, to DOCKER-USER. The chain that
  // holds the rules is still called CORVANE-FORWARD.
  filter.binary = "/usr/sbin/iptables-legacy";
  filter.failures["ApplyOwnChain"] = "iptables-restore of filter CORVANE-FORWARD failed: boom";
  Orchestrator o(eng, filter, nullptr, Orchestrator::RuleApply::kOwnChains, &namespaces);
  NetworksConfig m;
  // The model is empty, yet the three host chains are written, and each write fails. That gives
  // the count of 3 and shows that one failed write does not stop the next.
  EXPECT_EQ(o.ReconcileAll(Context::Background(), std::make_shared<const NetworksConfig>(m)), 3);
  EXPECT_EQ(filter.calls,
            (Lines{"EnsureIPForward()", "ApplyOwnChain(0,filter,DOCKER-USER,CORVANE-FORWARD)",
                   "ApplyOwnChain(0,nat,PREROUTING,CORVANE-PREROUTING)",
                   "ApplyOwnChain(0,raw,PREROUTING,CORVANE-PREROUTING)"}));
  // The last five lines are the three errors, kDone and the sweep. The sweep is made even when the
  // host's chains could not be written.
  EXPECT_EQ(Lines(lines.end() - 5, lines.end()),
            (Lines{"FIREWALL: ERROR writing chain CORVANE-FORWARD in the host's filter table: "
                   "iptables-restore of filter CORVANE-FORWARD failed: boom",
                   "FIREWALL: ERROR writing chain CORVANE-PREROUTING in the host's nat table: "
                   "iptables-restore of filter CORVANE-FORWARD failed: boom",
                   "FIREWALL: ERROR writing chain CORVANE-PREROUTING in the host's raw table: "
                   "iptables-restore of filter CORVANE-FORWARD failed: boom",
                   kDone, kNothingSwept}));
}

// The lines of `lines` that speak of ending connections.
Lines connectionLines(const Lines& lines) {
  Lines out;
  for (const std::string& l : lines) {
    // The phrase is common to the "ended" lines and the ERROR lines about ending connections, so
    // both kinds are collected.
    if (l.find("connections of revoked policy") != std::string::npos) out.push_back(l);
  }
  return out;
}

TEST_F(PassTest, OwnChainsEndTheConnectionsOfRevokedFlowsOnly) {
  BatchEngine eng;
  FakeConnectionTable connections;
  Orchestrator o(eng, filter, nullptr, Orchestrator::RuleApply::kOwnChains, &namespaces,
                 &connections);
  // Runs a pass on the one Orchestrator of this test and returns its count of failed steps.
  // Clearing first means that `lines` and `ended` show this pass alone, while the Orchestrator
  // keeps its memory of the flows from the pass before.
  auto pass = [&](const NetworksConfig& m) {
    lines.clear();
    connections.ended.clear();
    return o.ReconcileAll(Context::Background(), std::make_shared<const NetworksConfig>(m));
  };
  NetworksConfig all = batchModel();
  const char* names[] = {"pg", "web80", "iface", "dns", "web443"};
  // The name is joined with the service "api" in the rule comment, so the policies appear below as
  // "pg-api", "web80-api" and so on.
  for (size_t i = 0; i < all.Policies.size(); ++i) all.Policies[i].Name = names[i];

  // The first pass knows of no pass before it.
  EXPECT_EQ(pass(all), 0);
  EXPECT_TRUE(connections.ended.empty());

  // A new name keeps its connections; a changed port, a policy gone and a container's DNAT
  // policy gone end theirs, after the rules are written and before the pass completes.
  NetworksConfig fewer = all;
  // Keeps pg, dns and web80, in another order, and drops iface and web443. web80 is not among the
  // ended flows below, so a new place in the file does not revoke a policy.
  fewer.Policies = {all.Policies[0], all.Policies[3], all.Policies[1]};
  fewer.Policies[0].Name = "pg2";
  // The flow on port 53 is gone and one on 5353 has taken its place. That is why "dns-api" is
  // ended with its old port 53, although a policy of that name still exists.
  fewer.Policies[1].Port = 5353;
  // Counts and failures are looked up by the rule comment. A count of 0 still gives an "ended 0
  // connections" line, and the planted failure for iface-api is the single failed step that the
  // pass returns.
  connections.counts = {{"dns-api", 2}, {"web443-api", 0}};
  connections.failures = {{"iface-api", "boom"}};
  EXPECT_EQ(pass(fewer), 1);
  // The order is that of the chains, not of the policies: the host's filter, the host's nat, then
  // the container's. So dns comes before iface, although iface stands earlier in the file.
  EXPECT_EQ(connections.ended, (Lines{"dns-api: udp from 10.1.0.2 to any address port 53",
                                      "iface-api: tcp port 8080 to 10.1.0.2:8080 on the host",
                                      "web443-api: tcp port 443 to 10.1.0.3:443 in process 4242"}));
  Lines ended = {
      "FIREWALL: ended 2 connections of revoked policy \"dns-api\" (udp from 10.1.0.2 to any "
      "address port 53)",
      "FIREWALL: ERROR ending the connections of revoked policy \"iface-api\" (tcp port 8080 to "
      "10.1.0.2:8080 on the host): boom",
      "FIREWALL: ended 0 connections of revoked policy \"web443-api\" (tcp port 443 to "
      "10.1.0.3:443 in process 4242)"};
  EXPECT_EQ(connectionLines(lines), ended);
  auto done = std::find(lines.begin(), lines.end(), kDone);
  ASSERT_NE(done, lines.end());
  // The three lines sit directly before kDone, so the connections are ended as the last work
  // before the pass reports completion.
  EXPECT_EQ(Lines(done - 3, done), ended);

  // Nothing is revoked twice.
  EXPECT_EQ(pass(fewer), 0);
  // This also covers iface-api, whose ending failed in the pass before: a flow is tried once, when
  // it is revoked, and not again.
  EXPECT_TRUE(connections.ended.empty());

  // A host chain whose write fails keeps its rules, and so its flows stay in force; the
  // container's chain goes, and its flow is revoked. Once the host's chains are written, theirs
  // are revoked.
  filter.failures["ApplyOwnChain"] = "boom";
  // The count of 3 is the three host chains whose write fails. The container's chain goes through
  // RemoveOwnChain, which has no planted failure, so web80 is revoked in this pass.
  EXPECT_EQ(pass({}), 3);
  EXPECT_EQ(connections.ended, (Lines{"web80-api: tcp port 80 to 10.1.0.3:80 in process 4242"}));
  filter.failures.clear();
  EXPECT_EQ(pass({}), 0);
  // The flows held back by the failed writes are ended now, under the names and ports of the last
  // model that was written: pg2 instead of pg, and port 5353 instead of 53.
  EXPECT_EQ(connections.ended, (Lines{"pg2-api: tcp from 10.1.0.2 to 10.1.0.3 port 5432",
                                      "dns-api: udp from 10.1.0.2 to any address port 5353"}));
}

TEST_F(PassTest, RevokedFlowsOfAnEndedProcessAndOfTheSharedWaysAreLeftAlone) {
  NetworksConfig m = batchModel();
  m.Policies.resize(2);  // one forward policy and one container DNAT
  for (Orchestrator::RuleApply apply :
       {Orchestrator::RuleApply::kPerRule, Orchestrator::RuleApply::kBatch,
        Orchestrator::RuleApply::kOwnChains}) {
    BatchEngine eng;
    FakeConnectionTable connections;
    Orchestrator o(eng, filter, nullptr, apply, &namespaces, &connections);
    // Puts the forward rule and the rule for process 4242 in force, so that the empty model below
    // has two flows to revoke.
    o.ReconcileAll(Context::Background(), std::make_shared<const NetworksConfig>(m));
    // The process of the container has ended before the second pass. Its DNAT flow must then be
    // left out, while the host's forward flow is still ended when own chains are used.
    namespaces.gone = {4242};
    o.ReconcileAll(Context::Background(), std::make_shared<const NetworksConfig>());
    // The namespaces fake belongs to the fixture, so 4242 has to be alive again for the next way
    // of applying rules.
    namespaces.gone.clear();
    // The shared chains keep a removed policy's rule, which would let its connections in again.
    Lines want;
    if (apply == Orchestrator::RuleApply::kOwnChains) {
      want = {"api: tcp from 10.1.0.2 to 10.1.0.3 port 5432"};
    }
    EXPECT_EQ(connections.ended, want);
  }
}

TEST_F(PassTest, RemoveRulesAsksEachTargetToDropItsChainAndTheFilesCopiesOnly) {
  BatchEngine eng;
  Orchestrator o(eng, filter, nullptr, Orchestrator::RuleApply::kOwnChains, &namespaces);
  // With two policies there are still four targets: the host's filter, nat and raw tables and the
  // nat table of process 4242. The host's nat table has no rule from this file, but it is asked to
  // drop its chain too.
  NetworksConfig m = batchModel();
  m.Policies.resize(2);  // one forward policy and one container DNAT
  std::vector<std::string> removed;
  // No pass has run on this Orchestrator, so what is to be removed is worked out from the file
  // alone. The list in `removed` is filled for the caller, and the return value counts the targets
  // that failed.
  EXPECT_EQ(
      o.RemoveRules(Context::Background(), std::make_shared<const NetworksConfig>(m), removed), 0);
  // Nothing is set up: no forwarding switch, network or attachment; only the rules go.
  EXPECT_EQ(filter.calls,
            (Lines{"RemoveOwnChain(0,filter,FORWARD)", "  comments api",
                   "  EnsureEstablishedRelated(FORWARD)",
                   "  InsertForwardAccept(FORWARD,10.1.0.2,10.1.0.3,tcp,,5432,api)",
                   "RemoveOwnChain(0,nat,PREROUTING)", "  comments api",
                   "RemoveOwnChain(0,raw,PREROUTING)", "  comments api",
                   "  InsertRawAccept(tcp,10.1.0.2,10.1.0.3,,5432,api)",
                   "  InsertRawAccept(tcp,10.1.0.3,10.1.0.2,5432,,api,retired)",
                   "RemoveOwnChain(4242,nat,PREROUTING)", "  comments api",
                   "  InsertPreroutingRuleInContainer(4242,0.0.0.0/0,tcp,80,10.1.0.3,80,api)"}));
  // The counts follow from the two policies: a stateful and an accept rule in filter, a raw accept
  // and its retired counterpart in raw, one DNAT rule in the container and none in the host's nat
  // table.
  EXPECT_EQ(removed,
            (Lines{"host filter: 2 rules of FORWARD", "host nat: 0 rules of PREROUTING",
                   "host raw: 2 rules of PREROUTING", "process 4242 nat: 1 rules of PREROUTING"}));
  // The Engine is asked only for the DNAT policy's process (db does not run in BatchEngine).
  EXPECT_EQ(eng.calls, (Lines{"GetContainerPID(web)"}));
  EXPECT_EQ(filter.aheadListings, 0) << "no ApplyOwnChains follows to take the listing";

  filter.calls.clear();
  filter.failures["RemoveOwnChain"] = "boom";
  removed.clear();
  // All four targets fail, so the result is 4: an error at one does not keep the others from being
  // tried. Nothing is added to `removed`, which names a target only when its removal worked.
  EXPECT_EQ(
      o.RemoveRules(Context::Background(), std::make_shared<const NetworksConfig>(m), removed), 4);
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(lines.back(), "FIREWALL: ERROR removing the rules of process 4242 nat: boom");
}

TEST(FindNetworkForIPTest, FirstMatchingNetworkWins) {
  NetworksConfig m;
  m.Networks["a"] = network("net-a", "10.0.0.0/8");
  m.Networks["b"] = network("net-b", "10.1.0.0/16");
  m.Networks["c"] = network("net-c", "192.168.0.0/16");
  m.Networks["d"] = network("net-d", "10.1.0.0/33");  // does not parse: skipped
  m.Networks["e"] = network("net-e", "10.1.2.0/24");
  // 10.1.0.1 lies in a and b only. The map has no order of its own, so the answer is the one of
  // those two that iteration reaches first.
  std::string want;
  for (const auto& [key, net] : m.Networks) {
    if (key == "a" || key == "b") {
      want = net.NetworkName;
      break;
    }
  }
  EXPECT_EQ(findNetworkForIP(m, "10.1.0.1"), want);
  EXPECT_EQ(findNetworkForIP(m, "192.168.7.1"), "net-c");
  // One above 192.168 in the second octet, so just outside c's /16 block. No match gives the empty
  // string.
  EXPECT_EQ(findNetworkForIP(m, "192.169.0.1"), "");
  // Text that is not a single address gives the empty string too, be it empty or, as in the next
  // line, a whole block with its prefix length.
  EXPECT_EQ(findNetworkForIP(m, ""), "");
  EXPECT_EQ(findNetworkForIP(m, "10.1.0.0/24"), "");
}

}  // namespace
}  // namespace corvane::firewall
