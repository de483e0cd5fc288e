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
    std::string words = std::visit(
        [](const auto& step) { return fmt::format("{}", fmt::join(step.Spec(), " ")); }, r.step);
    out.push_back(fmt::format("{} {} {}: {}", r.pid, r.table, r.chain, words));
  }
  return out;
}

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
    auto m = std::make_shared<config::NetworksConfig>();
    m->IPs["10.1.0.2"] = {"10.1.0.2", "web", "", ""};
    m->IPs["10.1.0.3"] = {"::ffff:10.1.0.3", "mapped", "", ""};
    m->IPs["10.1.0.4"] = {"10.1.0.0/16", "wide", "", ""};
    m->IPs["10.1.0.5"] = {"10.1.0.5,10.1.0.6", "list", "", ""};
    model = m;
  }
  void TearDown() override { SetLogSink(nullptr); }

  PolicyPlan planOf(const config::PolicyConfig& p) {
    auto m = std::make_shared<config::NetworksConfig>(*model);
    m->Policies = {p};
    model = m;
    resolver::Resolver r(model);
    return PlanPolicy(*model, 0, r, "FORWARD");
  }

  config::ConfigPtr model;
};

TEST_F(PlanTest, ForwardPolicyBecomesItsFourRulesWithAddressesAsRulesCarryThem) {
  struct Case {
    std::string from, to;
    std::vector<std::string> rules;
    std::vector<std::string> findings;
  };
  const std::vector<Case> cases = {
      {"web",
       "mapped",
       {"0 filter FORWARD: -m state --state established,related -j ACCEPT",
        "0 filter FORWARD: -p tcp -s 10.1.0.2 -d 10.1.0.3 --dport 80 -m comment --comment h -j "
        "ACCEPT",
        "0 raw PREROUTING: -p tcp -s 10.1.0.2 -d 10.1.0.3 --dport 80 -m comment --comment h -j "
        "ACCEPT",
        "0 raw PREROUTING: -p tcp -s 10.1.0.3 -d 10.1.0.2 --sport 80 -m comment --comment h -j "
        "ACCEPT"},
       {}},
      {"::ffff:10.9.0.0",
       "",
       {"0 filter FORWARD: -m state --state established,related -j ACCEPT",
        "0 filter FORWARD: -p tcp -s 10.9.0.0/24 --dport 80 -m comment --comment h -j ACCEPT",
        "0 raw PREROUTING: -p tcp -s 10.9.0.0/24 --dport 80 -m comment --comment h -j ACCEPT",
        "0 raw PREROUTING: -p tcp -d 10.9.0.0/24 --sport 80 -m comment --comment h -j ACCEPT"},
       {}},
      {"wide",
       "web",
       {"0 filter FORWARD: -m state --state established,related -j ACCEPT",
        "0 filter FORWARD: -p tcp -s 10.1.0.0/16 -d 10.1.0.2 --dport 80 -m comment --comment h -j "
        "ACCEPT",
        "0 raw PREROUTING: -p tcp -s 10.1.0.0/16 -d 10.1.0.2 --dport 80 -m comment --comment h "
        "-j ACCEPT",
        "0 raw PREROUTING: -p tcp -s 10.1.0.2 -d 10.1.0.0/16 --sport 80 -m comment --comment h "
        "-j ACCEPT"},
       {"1 from \"wide\" stands for the block 10.1.0.0/16, not for one address"}},
      {"list",
       "ghost",
       {},
       {"0 from \"list\": the entry's ip \"10.1.0.5,10.1.0.6\" is refused: not an IPv4 address "
        "in dotted decimal, nor an IPv4 block"}},
      {"ghost", "web", {}, {"2 from ghost resolves to no address"}},
      {"web", "ghost", {}, {"2 to ghost resolves to no address"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    PolicyPlan plan = planOf({"h", "", "", c.from, c.to, 80, "", "", "", ""});
    EXPECT_EQ(describe(plan.rules), c.rules);
    EXPECT_EQ(kinds(plan), c.findings);
    EXPECT_FALSE(NeedsProcess(plan));
    EXPECT_FALSE(plan.fallback);
  }
}

TEST_F(PlanTest, DnatPolicyWaitsForItsContainersProcessAndBindChoosesTheRule) {
  const config::PolicyConfig dnat{"d", "", "web", "", "mapped", 53, "udp", "", "eth0", "dnat"};
  const std::string inContainer =
      "nat PREROUTING: -d 0.0.0.0/0 -p udp --dport 53 -m comment --comment d -j DNAT --to "
      "10.1.0.3:53";
  const std::string onHost =
      "0 nat PREROUTING: -i eth0 -p udp --dport 53 -m comment --comment d -j DNAT --to "
      "10.1.0.3:53";

  PolicyPlan unbound = planOf(dnat);
  EXPECT_TRUE(NeedsProcess(unbound));
  EXPECT_EQ(describe(unbound.rules), std::vector<std::string>{"-1 " + inContainer});
  ASSERT_TRUE(unbound.fallback);
  EXPECT_EQ(describe({*unbound.fallback}), std::vector<std::string>{onHost});

  struct Case {
    const char* name;
    ContainerProcess process;
    std::vector<std::string> rules;
    std::vector<std::string> findings;
  };
  const std::vector<Case> cases = {
      {"running", {int64_t{4242}, false}, {"4242 " + inContainer}, {}},
      {"in the daemon's namespace",
       {int64_t{4242}, true},
       {},
       {"6 selector \"web\": process 4242 runs in the daemon's own network namespace, so its "
        "rule would land in the host's nat table"}},
      {"not running",
       {Error("container web is not running"), false},
       {onHost},
       {"7 container web is not running"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyPlan plan = unbound;
    Bind(plan, c.process);
    EXPECT_EQ(describe(plan.rules), c.rules);
    EXPECT_EQ(kinds(plan), c.findings);
    EXPECT_FALSE(NeedsProcess(plan));
    EXPECT_FALSE(plan.fallback);
  }

  // Without an iface, a container that does not run leaves the policy without a rule.
  config::PolicyConfig noIface = dnat;
  noIface.Iface.clear();
  PolicyPlan plan = planOf(noIface);
  Bind(plan, {Error("gone"), false});
  EXPECT_TRUE(plan.rules.empty());
}

TEST_F(PlanTest, PoliciesThatPlaceNoRuleSayWhy) {
  struct Case {
    config::PolicyConfig policy;
    std::vector<std::string> findings;
  };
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
    size_t rules;
    std::vector<std::string> findings;
  };
  const std::vector<Case> cases = {
      {"a name found only by its prefix",
       {"a", "", "", "web-2", "", 80, "", "", "", ""},
       4,
       {"8 from \"web-2\" names no entry; it resolves by its prefix \"web\" to 10.1.0.2, the ip of "
        "entry \"10.1.0.2\" (container_name \"web\")"}},
      {"a forward policy with another nat",
       {"b", "", "", "web", "", 80, "", "", "", "snat"},
       4,
       {"4 nat snat is not dnat and is ignored: a policy with from is a forward policy"}},
      {"a dnat policy without selector",
       {"c", "", "", "", "web", 53, "", "", "", "dnat"},
       1,
       {"9 a dnat policy without selector names no container: the Engine has none by the empty "
        "name, so no rule is placed"}},
      {"a dnat policy without selector, with an iface",
       {"d", "", "", "", "web", 53, "", "", "eth0", "dnat"},
       1,
       {"9 a dnat policy without selector names no container: the Engine has none by the empty "
        "name, so only the host rule on iface \"eth0\" is placed"}},
      {"an exact name says nothing", {"e", "", "", "web", "web", 80, "", "", "", ""}, 4, {}},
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
