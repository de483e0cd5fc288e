/*
 * Checks how one policy of the model turns into rules and findings, comparing both as text. The
 * fixture's planOf puts a single policy into a small model and plans it. A forward policy needs no
 * container process, while a dnat policy keeps a provisional rule, and perhaps a host rule to fall
 * back on, until Bind is told about the process. PlaceRawAccepts is tested apart from planning, on
 * plans that start with nothing but the packets to accept. Rules are compared in order, and
 * findings by their kind's number and exact wording, so a change to either shows up here.
 */
#include "plan/plan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/log.h"

namespace corvane::plan {
namespace {

// Each rule as "pid table chain: words", with the rule's kind in front of its words.
std::vector<std::string> describe(const std::vector<PlannedRule>& rules) {
  std::vector<std::string> out;
  for (const PlannedRule& r : rules) {
    // The generic lambda is instantiated for every alternative of the step variant, so a new step
    // type must offer a Spec() that fmt::join can take, or this file stops compiling.
    std::string words = std::visit(
        [](const auto& step) { return fmt::format("{}", fmt::join(step.Spec(), " ")); }, r.step);
    out.push_back(fmt::format("{} {} {}: {}", r.pid, r.table, r.chain, words));
  }
  return out;
}

// Gives each finding as its kind's number and its text, such as "9 its packets get no raw accept:
// ...", where 9 is kNoRawAccept. The number is the enumerator's value, so inserting or reordering
// kinds changes the expected strings below. The finding's key is left out and so goes unchecked.
std::vector<std::string> kinds(const PolicyPlan& plan) {
  std::vector<std::string> out;
  for (const Finding& f : plan.findings) {
    out.push_back(fmt::format("{} {}", static_cast<int>(f.kind), f.text));
  }
  return out;
}

class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The resolver's lines for names that match nothing are not this test's concern.
    SetLogSink([](std::string_view) {});
    // The four entries cover the forms an ip can take: a plain address, an IPv4-mapped IPv6
    // address, a block and a comma-separated list. The resolver hands on the ip text as it stands,
    // so the planner is what has to normalise or refuse it.
    auto m = std::make_shared<config::NetworksConfig>();
    m->IPs["10.1.0.2"] = {"10.1.0.2", "web", "", ""};
    m->IPs["10.1.0.3"] = {"::ffff:10.1.0.3", "mapped", "", ""};
    m->IPs["10.1.0.4"] = {"10.1.0.0/16", "wide", "", ""};
    m->IPs["10.1.0.5"] = {"10.1.0.5,10.1.0.6", "list", "", ""};
    model = m;
  }
  // The sink is set through a free function rather than held by the fixture, so it has to be put
  // back for the tests that run afterwards.
  void TearDown() override { SetLogSink(nullptr); }

  // Plans `p` as the only policy, against the fixture's addresses. The model is copied, changed
  // and swapped in before the resolver is built, so the planner and the resolver look at the same
  // object. Later calls in one test start from the model that the earlier call left.
  PolicyPlan planOf(const config::PolicyConfig& p) {
    auto m = std::make_shared<config::NetworksConfig>(*model);
    // Replaces the policy of an earlier call instead of adding to it, which keeps index 0 below
    // pointing at `p`.
    m->Policies = {p};
    model = m;
    resolver::Resolver r(model);
    return PlanPolicy(*model, 0, r, "FORWARD");
  }

  config::ConfigPtr model;
};

// A forward policy's own rules, and its packets as the raw table would take them on any
// interface, which PlaceRawAccepts ties to their bridges.
TEST_F(PlanTest, ForwardPolicyBecomesItsRulesWithAddressesAsRulesCarryThem) {
  struct Case {
    std::string from, to;
    std::vector<std::string> rules;
    // The accept before any interface is chosen, hence without "-i"; empty when the plan has no
    // raw packets.
    std::string rawPackets;
    std::vector<std::string> findings;
  };
  const std::vector<Case> cases = {
      {"web",
       "mapped",
       {"0 filter FORWARD: -m state --state established,related -j ACCEPT",
        "0 filter FORWARD: -p tcp -s 10.1.0.2 -d 10.1.0.3 --dport 80 -m comment --comment h -j "
        "ACCEPT"},
       "-p tcp -s 10.1.0.2 -d 10.1.0.3 --dport 80 -m comment --comment h -j ACCEPT",
       {}},
      {"::ffff:10.9.0.0",
       "",
       {"0 filter FORWARD: -m state --state established,related -j ACCEPT",
        "0 filter FORWARD: -p tcp -s 10.9.0.0/24 --dport 80 -m comment --comment h -j ACCEPT"},
       "-p tcp -s 10.9.0.0/24 --dport 80 -m comment --comment h -j ACCEPT",
       {}},
      {"wide",
       "web",
       {"0 filter FORWARD: -m state --state established,related -j ACCEPT",
        "0 filter FORWARD: -p tcp -s 10.1.0.0/16 -d 10.1.0.2 --dport 80 -m comment --comment h -j "
        "ACCEPT"},
       "-p tcp -s 10.1.0.0/16 -d 10.1.0.2 --dport 80 -m comment --comment h -j ACCEPT",
       {"1 from \"wide\" stands for the block 10.1.0.0/16, not for one address"}},
      {"list",
       "ghost",
       {},
       "",
       {"0 from \"list\": the entry's ip \"10.1.0.5,10.1.0.6\" is refused: not an IPv4 address "
        "in dotted decimal, nor an IPv4 block"}},
      {"ghost", "web", {}, "", {"2 from ghost resolves to no address"}},
      {"web", "ghost", {}, "", {"2 to ghost resolves to no address"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    // The protocol is left empty here, and the expected rules carry tcp. The name "h" comes back
    // as each rule's comment.
    PolicyPlan plan = planOf({"h", "", "", c.from, c.to, 80, "", "", "", ""});
    EXPECT_EQ(describe(plan.rules), c.rules);
    // An absent rawPackets reads as an empty string, so cases without rules can be compared the
    // same way.
    EXPECT_EQ(plan.rawPackets ? fmt::format("{}", fmt::join(plan.rawPackets->Spec(), " ")) : "",
              c.rawPackets);
    EXPECT_EQ(kinds(plan), c.findings);
    EXPECT_FALSE(NeedsProcess(plan));
    EXPECT_FALSE(plan.fallback);
  }
}

// Two networks as Engine 28 leaves them: app-a masquerades, app-b does not; srv (10.42.1.10)
// runs on app-a, cli and cli2 (10.42.2.10 and .11) on app-b. The raw accepts are tied to the
// bridge their packets come in on, where a drop can meet them; a reply accept stands only where
// the replies keep the source's address; the shapes on any interface go.
TEST(PlaceRawAcceptsTest, EachAcceptIsTiedToItsBridgeAndRepliesOnlyWhereTheyKeepTheAddress) {
  config::NetworksConfig cfg;
  cfg.Networks["a"] = {"app-a", "10.42.1.0/24", "10.42.1.1"};
  cfg.Networks["b"] = {"app-b", "10.42.2.0/24", "10.42.2.1"};
  iptables::DockerBridges bridges;
  bridges.bridgeOf = {{"10.42.1.10", "br-aaaa"},
                      {"10.42.2.10", "br-bbbb"},
                      {"10.42.2.11", "br-bbbb"},
                      {"10.42.1.11", "br-aaaa"}};
  bridges.masquerades = {{"10.42.1.0/24", "!br-aaaa"}, {"172.17.0.0/16", "!docker0"}};
  struct Case {
    // Each is an address or a block; an empty `to` stands for any destination.
    std::string from, to;
    // In the order they are placed: live accepts first, then the shapes to remove, which the loop
    // below marks with "retired ".
    std::vector<std::string> raw;
    std::vector<std::string> findings;
  };
  const std::string c = " -m comment --comment h -j ACCEPT";
  const std::vector<Case> cases = {
      {"10.42.2.10",
       "10.42.1.10",
       {"-i br-bbbb -p tcp -s 10.42.2.10 -d 10.42.1.10 --dport 80" + c,
        "-i br-aaaa -p tcp -s 10.42.1.10 -d 10.42.2.10 --sport 80" + c,
        "retired -p tcp -s 10.42.2.10 -d 10.42.1.10 --dport 80" + c,
        "retired -p tcp -s 10.42.1.10 -d 10.42.2.10 --sport 80" + c},
       {}},
      {"10.42.1.10",
       "10.42.2.10",
       {"-i br-aaaa -p tcp -s 10.42.1.10 -d 10.42.2.10 --dport 80" + c,
        "retired -p tcp -s 10.42.1.10 -d 10.42.2.10 --dport 80" + c,
        "retired -p tcp -s 10.42.2.10 -d 10.42.1.10 --sport 80" + c},
       {}},
      {"10.42.1.10",
       "",
       {"-i br-aaaa -p tcp -s 10.42.1.10 --dport 80" + c,
        "retired -p tcp -s 10.42.1.10 --dport 80" + c,
        "retired -p tcp -d 10.42.1.10 --sport 80" + c},
       {}},
      {"10.42.2.10",
       "",
       {"-i br-bbbb -p tcp -s 10.42.2.10 --dport 80" + c,
        "retired -p tcp -s 10.42.2.10 --dport 80" + c,
        "retired -p tcp -d 10.42.2.10 --sport 80" + c},
       {"9 the replies to 10.42.2.10 keep its address (its network does not masquerade) and may "
        "come from anywhere: they get no raw accept"}},
      {"10.42.2.0/24",
       "10.42.1.10",
       {"-i br-bbbb -p tcp -s 10.42.2.0/24 -d 10.42.1.10 --dport 80" + c,
        "-i br-aaaa -p tcp -s 10.42.1.10 -d 10.42.2.0/24 --sport 80" + c,
        "retired -p tcp -s 10.42.2.0/24 -d 10.42.1.10 --dport 80" + c,
        "retired -p tcp -s 10.42.1.10 -d 10.42.2.0/24 --sport 80" + c},
       {}},
      {"192.168.77.0/24",
       "10.42.1.10",
       {"-p tcp -s 192.168.77.0/24 -d 10.42.1.10 --dport 80" + c,
        "retired -p tcp -s 10.42.1.10 -d 192.168.77.0/24 --sport 80" + c},
       {}},
      {"10.42.2.10",
       "192.168.77.0/24",
       {"retired -p tcp -s 10.42.2.10 -d 192.168.77.0/24 --dport 80" + c,
        "retired -p tcp -s 192.168.77.0/24 -d 10.42.2.10 --sport 80" + c},
       {"9 the replies to 10.42.2.10 keep its address (its network does not masquerade) and come "
        "from 192.168.77.0/24, outside the file's networks: they get no raw accept"}},
      {"10.42.1.10",
       "10.42.1.11",
       {"retired -p tcp -s 10.42.1.10 -d 10.42.1.11 --dport 80" + c,
        "retired -p tcp -s 10.42.1.11 -d 10.42.1.10 --sport 80" + c},
       {}},
      {"10.42.0.0/16",
       "10.42.1.10",
       {"retired -p tcp -s 10.42.0.0/16 -d 10.42.1.10 --dport 80" + c,
        "retired -p tcp -s 10.42.1.10 -d 10.42.0.0/16 --sport 80" + c},
       {"9 its packets get no raw accept: 10.42.0.0/16 spans more than the subnet of one network "
        "of the file"}},
      {"10.42.2.12",
       "10.42.1.10",
       {"retired -p tcp -s 10.42.2.12 -d 10.42.1.10 --dport 80" + c,
        "retired -p tcp -s 10.42.1.10 -d 10.42.2.12 --sport 80" + c},
       {"9 its packets get no raw accept: no drop of Docker's in raw PREROUTING names the bridge "
        "of 10.42.2.12 (no container there runs)"}},
      {"10.42.2.10",
       "10.42.2.0/24",
       {"retired -p tcp -s 10.42.2.10 -d 10.42.2.0/24 --dport 80" + c,
        "retired -p tcp -s 10.42.2.0/24 -d 10.42.2.10 --sport 80" + c},
       {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.from + " -> " + k.to);
    PolicyPlan plan;
    // The empty field is the source port and "80" the destination port; the reply swaps them,
    // which is why its expected text has --sport 80. The rest of the plan stays empty, so the
    // rules and findings checked below all come from PlaceRawAccepts.
    plan.rawPackets = iptables::RawAcceptRule{"tcp", k.from, k.to, "", "80", "h"};
    PlaceRawAccepts(plan, cfg, bridges);
    std::vector<std::string> raw;
    for (const PlannedRule& r : plan.rules) {
      // std::get throws if a step holds another type, which fails the test.
      const auto& rule = std::get<iptables::RawAcceptRule>(r.step);
      EXPECT_EQ(fmt::format("{} {} {}", r.pid, r.table, r.chain), "0 raw PREROUTING");
      raw.push_back(
          fmt::format("{}{}", rule.retired ? "retired " : "", fmt::join(rule.Spec(), " ")));
    }
    EXPECT_EQ(raw, k.raw);
    EXPECT_EQ(kinds(plan), k.findings);
  }
  // Where Docker keeps no drops, nothing goes to the raw table.
  PolicyPlan plan;
  // The same packets give four rules in the first case above. With no known bridges the function
  // returns before it adds even the retired shapes.
  plan.rawPackets = iptables::RawAcceptRule{"tcp", "10.42.2.10", "10.42.1.10", "", "80", "h"};
  PlaceRawAccepts(plan, cfg, iptables::DockerBridges{});
  EXPECT_TRUE(plan.rules.empty());
  EXPECT_TRUE(plan.findings.empty());
}

TEST_F(PlanTest, DnatPolicyWaitsForItsContainersProcessAndBindChoosesTheRule) {
  // Selector "web" names the container whose process is awaited, "mapped" is the target, and the
  // iface "eth0" makes a host rule possible.
  const config::PolicyConfig dnat{"d", "", "web", "", "mapped", 53, "udp", "", "eth0", "dnat"};
  // The pid is left off because it changes: -1 while the plan waits, then the container's process
  // id once bound. The host rule below has the fixed pid 0, and matches on the interface instead
  // of on any destination.
  const std::string inContainer =
      "nat PREROUTING: -d 0.0.0.0/0 -p udp --dport 53 -m comment --comment d -j DNAT --to "
      "10.1.0.3:53";
  const std::string onHost =
      "0 nat PREROUTING: -i eth0 -p udp --dport 53 -m comment --comment d -j DNAT --to "
      "10.1.0.3:53";

  PolicyPlan unbound = planOf(dnat);
  EXPECT_TRUE(NeedsProcess(unbound));
  EXPECT_EQ(describe(unbound.rules), std::vector<std::string>{"-1 " + inContainer});
  // Stops the test if there is no fallback, since the next line dereferences it.
  ASSERT_TRUE(unbound.fallback);
  EXPECT_EQ(describe({*unbound.fallback}), std::vector<std::string>{onHost});

  struct Case {
    const char* name;
    // The process id or the error from looking it up, then whether it shares the daemon's network
    // namespace, then why the process could not be confirmed as live, if so.
    ContainerProcess process;
    std::vector<std::string> rules;
    std::vector<std::string> findings;
  };
  // Only the container that is not running leads to the host rule. A process in the daemon's
  // namespace, an id of 0 or below and a process that has gone each leave no rule, just a finding.
  const std::vector<Case> cases = {
      {"running", {int64_t{4242}, false, ""}, {"4242 " + inContainer}, {}},
      {"in the daemon's namespace",
       {int64_t{4242}, true, ""},
       {},
       {"6 selector \"web\": process 4242 runs in the daemon's own network namespace, so its "
        "rule would land in the host's nat table"}},
      {"not running",
       {Error("container web is not running"), false, ""},
       {onHost},
       {"7 container web is not running"}},
      // Garbage from the Engine: neither the container's rule nor the host's.
      {"process id 0",
       {int64_t{0}, false, ""},
       {},
       {"8 selector \"web\": the Docker Engine gave process id 0, which is no process"}},
      {"a negative process id",
       {int64_t{-1}, false, ""},
       {},
       {"8 selector \"web\": the Docker Engine gave process id -1, which is no process"}},
      {"a process that is gone",
       {int64_t{4242}, false, "stat /proc/4242/ns/net: no such file or directory"},
       {},
       {"8 selector \"web\": process 4242 is not a live process: stat /proc/4242/ns/net: no "
        "such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bind changes the plan it is given, so each case works on its own copy of the unbound one.
    PolicyPlan plan = unbound;
    Bind(plan, c.process);
    EXPECT_EQ(describe(plan.rules), c.rules);
    EXPECT_EQ(kinds(plan), c.findings);
    // Whatever the outcome, a bound plan waits for nothing more and holds no fallback: it was
    // either placed among the rules or dropped.
    EXPECT_FALSE(NeedsProcess(plan));
    EXPECT_FALSE(plan.fallback);
  }

  // Without an iface, a container that does not run leaves the policy without a rule.
  config::PolicyConfig noIface = dnat;
  noIface.Iface.clear();
  PolicyPlan plan = planOf(noIface);
  // The same sort of error put the host rule in place above, where the policy had an iface.
  Bind(plan, {Error("gone"), false, ""});
  EXPECT_TRUE(plan.rules.empty());
}

TEST_F(PlanTest, PoliciesThatPlaceNoRuleSayWhy) {
  struct Case {
    config::PolicyConfig policy;
    std::vector<std::string> findings;
  };
  // Kinds are shared between causes: an empty target has kind 2, like a name that resolves to
  // nothing, and port 70000, above 65535, has kind 0, like the refused list of addresses.
  const std::vector<Case> cases = {
      {{"s", "", "web", "", "web", 80, "", "", "", "snat"},
       {"4 nat snat is not dnat, the only kind that acts"}},
      {{"t", "", "web", "", "", 80, "", "", "", "dnat"},
       {"2 the target (empty) resolves to no address"}},
      {{"u", "", "", "", "web", 80, "", "", "", ""}, {"5 neither from nor nat is set"}},
      {{"p", "", "", "web", "", 70000, "", "", "", ""},
       {"0 port \"70000\": not a port (0 to 65535)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy.ServiceName);
    PolicyPlan plan = planOf(c.policy);
    EXPECT_TRUE(plan.rules.empty());
    EXPECT_EQ(kinds(plan), c.findings);
  }
}

TEST_F(PlanTest, FindingsBesideTheRules) {
  struct Case {
    const char* what;
    config::PolicyConfig policy;
    // How many rules the plan holds before any Bind: two for a forward policy, one for a dnat
    // policy. A host rule waits in the fallback and is not counted, so the iface makes no
    // difference to it.
    size_t rules;
    std::vector<std::string> findings;
  };
  // "web-2" has no entry, so the resolver tries "web", the text before the hyphen. Exactly one
  // entry of the fixture begins with that, which keeps the finding the same whatever order the
  // entries are visited in. The snat case has the same kind 4 as in the test above, but here from
  // is set, so the rules are still placed.
  const std::vector<Case> cases = {
      {"a name found only by its prefix",
       {"a", "", "", "web-2", "", 80, "", "", "", ""},
       2,
       {"10 from \"web-2\" names no entry; it resolves by its prefix \"web\" to 10.1.0.2, the ip "
        "of "
        "entry \"10.1.0.2\" (container_name \"web\")"}},
      {"a forward policy with another nat",
       {"b", "", "", "web", "", 80, "", "", "", "snat"},
       2,
       {"4 nat snat is not dnat and is ignored: a policy with from is a forward policy"}},
      {"a dnat policy without selector",
       {"c", "", "", "", "web", 53, "", "", "", "dnat"},
       1,
       {"11 a dnat policy without selector names no container: the Engine has none by the empty "
        "name, so no rule is placed"}},
      {"a dnat policy without selector, with an iface",
       {"d", "", "", "", "web", 53, "", "", "eth0", "dnat"},
       1,
       {"11 a dnat policy without selector names no container: the Engine has none by the empty "
        "name, so only the host rule on iface \"eth0\" is placed"}},
      {"an exact name says nothing", {"e", "", "", "web", "web", 80, "", "", "", ""}, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PolicyPlan plan = planOf(c.policy);
    EXPECT_EQ(plan.rules.size(), c.rules);
    EXPECT_EQ(kinds(plan), c.findings);
  }
}

}  // namespace
}  // namespace corvane::plan
