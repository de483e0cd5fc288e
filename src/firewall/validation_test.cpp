// What the pass does with values that no rule may carry: each costs only its policy, with an
// ERROR line naming it, and the per-rule and batch paths agree.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/log_messages_test.h"
#include "firewall/firewall.h"
#include "firewall/test_fakes.h"

namespace corvane::firewall {
namespace {

using config::IPConfig;
using config::NetworksConfig;
using config::PolicyConfig;
using Lines = std::vector<std::string>;

// policyLines() drops this line, so an expected list ends with the last policy's own line.
const char* kDone = "FIREWALL: full reconciliation completed";

PolicyConfig forward(std::string from, std::string to, int64_t port) {
  PolicyConfig p;
  p.ServiceName = "api";
  p.From = std::move(from);
  p.To = std::move(to);
  p.Port = port;
  return p;
}

PolicyConfig dnat(std::string selector, std::string to, int64_t port, std::string iface = "") {
  PolicyConfig p;
  p.ServiceName = "web";
  p.Nat = "dnat";
  p.Selector = std::move(selector);
  p.To = std::move(to);
  p.Port = port;
  p.Iface = std::move(iface);
  return p;
}

// Works on its own copy, so a case can spoil one field of good() inside an initializer list and
// leave the others valid, which makes that field the one cause of the refusal.
template <typename F>
PolicyConfig with(PolicyConfig p, F change) {
  change(p);
  return p;
}

// The good policy that follows each bad one, to show that the pass goes on.
PolicyConfig good() { return forward("web", "db", 5432); }
// The addresses are those run() lists for web and db. The empty field before 5432 is the source
// port, which a forward policy leaves open.
const char* kGoodRule = "InsertForwardAccept(FORWARD,10.1.0.2,10.1.0.3,tcp,,5432,api)";
// Its raw accepts, for its packets and their replies.
const char* kGoodRaw = "InsertRawAccept(tcp,10.1.0.2,10.1.0.3,,5432,api)";
// The reply has the addresses swapped and the port on the source side. The last word marks the
// shape as retired: its copies are to be taken out of the chain, not put in.
const char* kGoodRawReply = "InsertRawAccept(tcp,10.1.0.3,10.1.0.2,5432,,api,retired)";

// Each test runs once for each way of applying rules and compares both with the same expected
// lists, which is how the two paths are shown to agree. The fakes live as long as the fixture, so
// a test sets the engine's process id and the namespaces before it calls run().
class PassValidationTest : public ::testing::TestWithParam<Orchestrator::RuleApply> {
 protected:
  void SetUp() override { CaptureLogMessages(lines); }
  // The sink writes into `lines`, a member of the fixture, so it has to go before the fixture
  // does.
  void TearDown() override { SetLogSink(nullptr); }

  // One pass over the two address entries and `policies`; the rule calls land in `rules`
  // (the batch's steps written as the per-rule calls they stand for).
  void run(std::vector<PolicyConfig> policies, std::vector<IPConfig> extra = {}) {
    NetworksConfig m;
    m.IPs["10.1.0.2"] = IPConfig{"10.1.0.2", "web", "", ""};
    m.IPs["10.1.0.3"] = IPConfig{"10.1.0.3", "db", "", ""};
    for (const IPConfig& e : extra) m.IPs[e.ContainerName] = e;
    m.Policies = std::move(policies);
    auto cfg = std::make_shared<const NetworksConfig>(std::move(m));
    // A new Orchestrator for each pass, so that a case starts with nothing an earlier one left in
    // it; the fakes do carry over.
    Orchestrator o(engine, filter, cfg, GetParam(), &namespaces);
    lines.clear();
    failed = o.ReconcileAll(Context::Background(), cfg);
    // Reads the filter's whole call log and appends to `rules`, so a test that runs more than one
    // pass must clear both first, or the earlier rules would be counted again.
    for (const std::string& c : filter.calls) {
      // A batch's steps are logged with two leading blanks: "  InsertRawAccept(...)" is stored as
      // "InsertRawAccept(...)", the form the per-rule path logs. EnsureIPForward() is left out
      // because it is no chain rule.
      if (c.starts_with("  ")) {
        rules.push_back(c.substr(2));
      } else if (c.starts_with("Insert") || (c.starts_with("Ensure") && c != "EnsureIPForward()")) {
        rules.push_back(c);
      }
    }
  }

  // The policy phase's lines: from the first policy's to the completion line.
  Lines policyLines() const {
    Lines out;
    bool inPolicies = false;
    for (const std::string& l : lines) {
      // Once set, the flag stays set, so the error and warning lines between two policies are
      // kept, and what was logged before the first policy is dropped. With no policy line the
      // result is empty.
      inPolicies = inPolicies || l.starts_with("FIREWALL: processing policy[");
      if (inPolicies && l != kDone) out.push_back(l);
    }
    return out;
  }

  FakeEngine engine;
  FakePacketFilter filter;
  FakeNetworkNamespaces namespaces;
  Lines lines;
  Lines rules;
  // -1 is no count of failures, so a test that never ran a pass cannot match an expected 0.
  int failed = -1;
};

TEST_P(PassValidationTest, EachUnusableValueCostsOnlyItsPolicy) {
  // One bad value each, some just past a limit: 257 bytes where 256 fit, port -1 and port 70000 on
  // either side of 0 to 65535. `entries` adds the address entry a policy names when the bad value
  // is the entry's ip. `errors` serves twice: as the expected lines and, by its size, as the
  // expected number of failures.
  struct Case {
    const char* what;
    PolicyConfig bad;
    std::vector<IPConfig> entries;
    Lines errors;
  } cases[] = {
      {"a comment with a newline",
       with(good(), [](PolicyConfig& p) { p.ServiceName = "x\n-A FORWARD -j DROP"; }),
       {},
       {"FIREWALL: ERROR policy[0] service_name \"x\\n-A FORWARD -j DROP\": part of the rule "
        "comment, which cannot hold a control character; no rule"}},
      {"a comment of 257 bytes",
       with(good(), [](PolicyConfig& p) { p.ServiceName = std::string(257, 'c'); }),
       {},
       {"FIREWALL: ERROR policy[0] comment \"" + std::string(257, 'c') +
        "\": a rule comment holds at most 256 bytes, this one 257; no rule"}},
      {"an entry ip that iptables would resolve",
       forward("web", "lh", 80),
       {IPConfig{"localhost", "lh", "", ""}},
       {"FIREWALL: ERROR policy[0] to \"lh\": the entry's ip \"localhost\" is refused: not an IPv4 "
        "address in dotted decimal, nor an IPv4 block; no rule"}},
      {"an entry ip that iptables would split",
       forward("list", "db", 80),
       {IPConfig{"10.0.0.1,10.0.0.2", "list", "", ""}},
       {"FIREWALL: ERROR policy[0] from \"list\": the entry's ip \"10.0.0.1,10.0.0.2\" is "
        "refused: not an IPv4 address in dotted decimal, nor an IPv4 block; no rule"}},
      {"an entry ip that iptables would convert",
       dnat("web", "hex", 80),
       {IPConfig{"0x0a000001", "hex", "", ""}},
       {"FIREWALL: ERROR policy[0] to \"hex\": the entry's ip \"0x0a000001\" is refused: not an "
        "IPv4 address in dotted decimal, nor an IPv4 block; no rule"}},
      {"an option as the iface",
       dnat("web", "db", 80, "-o eth0"),
       {},
       {"FIREWALL: ERROR policy[0] iface \"-o eth0\": an interface name cannot begin with \"-\"; "
        "no rule"}},
      {"a quote in the iface",
       dnat("web", "db", 80, "lo\" -j ACCEPT"),
       {},
       {"FIREWALL: ERROR policy[0] iface \"lo\\\" -j ACCEPT\": an interface name cannot hold "
        "\"\\\"\"; no rule"}},
      {"port -1",
       forward("web", "db", -1),
       {},
       {"FIREWALL: ERROR policy[0] port \"-1\": not a port (0 to 65535); no rule"}},
      {"port 70000",
       dnat("web", "db", 70000),
       {},
       {"FIREWALL: ERROR policy[0] port \"70000\": not a port (0 to 65535); no rule"}},
      {"proto tpc",
       with(good(), [](PolicyConfig& p) { p.Proto = "tpc"; }),
       {},
       {"FIREWALL: ERROR policy[0] proto \"tpc\": not a protocol with ports (tcp, udp, sctp, "
        "dccp), written in lower case; no rule"}},
      {"from 0.0.0.0",
       forward("0.0.0.0", "db", 80),
       {},
       {"FIREWALL: ERROR policy[0] from \"0.0.0.0\": 0.0.0.0 would stand for the block "
        "0.0.0.0/24, which sends nothing; name the hosts or blocks to admit; no rule"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rules.clear();
    filter.calls.clear();
    run({c.bad, good()}, c.entries);
    // The errors have to stand between the two policies' lines, so each is tied to policy[0] and
    // the pass is seen to go on to policy[1].
    Lines want = {"FIREWALL: processing policy[0]"};
    want.insert(want.end(), c.errors.begin(), c.errors.end());
    want.push_back("FIREWALL: processing policy[1]");
    EXPECT_EQ(policyLines(), want);
    EXPECT_EQ(rules,
              (Lines{"EnsureEstablishedRelated(FORWARD)", kGoodRule, kGoodRaw, kGoodRawReply}))
        << "no rule for the bad policy, the next one's as ever";
    EXPECT_EQ(failed, static_cast<int>(c.errors.size()));
  }
}

TEST_P(PassValidationTest, ANamedEntryThatIsABlockWarnsAndIsWrittenAsListed) {
  run({forward("wide", "db", 80)}, {IPConfig{"10.78.0.7/16", "wide", "", ""}});
  EXPECT_EQ(policyLines(),
            (Lines{"FIREWALL: processing policy[0]",
                   "FIREWALL: WARNING policy[0] from \"wide\" stands for the block 10.78.0.0/16, "
                   "not for one address"}));
  EXPECT_EQ(rules, (Lines{"EnsureEstablishedRelated(FORWARD)",
                          "InsertForwardAccept(FORWARD,10.78.0.0/16,10.1.0.3,tcp,,80,api)",
                          "InsertRawAccept(tcp,10.78.0.0/16,10.1.0.3,,80,api)",
                          "InsertRawAccept(tcp,10.1.0.3,10.78.0.0/16,80,,api,retired)"}));
  EXPECT_EQ(failed, 0);
}

TEST_P(PassValidationTest, ADnatTargetInTheDaemonsOwnNamespaceIsRefused) {
  // Process 1 is in the daemon's own namespace here. The policy also names eth0, so that an
  // interface rule could be made if the refusal let the pass fall through to it.
  engine.pid = 1;
  namespaces.own = {1};
  run({dnat("web", "db", 80, "eth0"), good()});
  EXPECT_EQ(policyLines(),
            (Lines{"FIREWALL: processing policy[0]",
                   "FIREWALL: ERROR policy[0] selector \"web\": process 1 runs in the daemon's "
                   "own network namespace, so its rule would land in the host's nat table; no "
                   "rule",
                   "FIREWALL: processing policy[1]"}));
  EXPECT_EQ(rules, (Lines{"EnsureEstablishedRelated(FORWARD)", kGoodRule, kGoodRaw, kGoodRawReply}))
      << "neither the container rule nor the interface fallback";
  EXPECT_EQ(namespaces.asked, std::vector<int64_t>{1});
  EXPECT_EQ(failed, 1);
}

TEST_P(PassValidationTest, AContainersOwnNamespaceGetsItsRule) {
  engine.pid = 4242;
  namespaces.own = {1};
  // Process 4242 is not among the daemon's own, so the rule goes in. No forward policy is in this
  // pass, and no established/related rule appears in the list.
  run({dnat("web", "db", 80)});
  EXPECT_EQ(policyLines(), Lines{"FIREWALL: processing policy[0]"});
  EXPECT_EQ(rules, Lines{"InsertPreroutingRuleInContainer(4242,0.0.0.0/0,tcp,80,10.1.0.3,80,web)"});
  EXPECT_EQ(failed, 0);
}

// A process id that names no live process is an Engine answer that no rule may follow: not the
// container's rule (process 0 would be the host's own nat table), nor the interface rule, which
// stands in only for a container that does not run.
TEST_P(PassValidationTest, ADnatTargetThatIsNoLiveProcessIsRefused) {
  // `asked` tells where the refusal happens: ids 0 and -1 are turned down before a namespace is
  // looked at, while 4242 is looked up once and found gone.
  struct Case {
    const char* what;
    int64_t pid;
    std::string error;
    std::vector<int64_t> asked;  // the namespaces looked at
  } cases[] = {
      {"process id 0",
       0,
       "FIREWALL: ERROR policy[0] selector \"web\": the Docker Engine gave process id 0, which is "
       "no process; no rule",
       {}},
      {"process id -1",
       -1,
       "FIREWALL: ERROR policy[0] selector \"web\": the Docker Engine gave process id -1, which "
       "is no process; no rule",
       {}},
      {"a process that is gone",
       4242,
       "FIREWALL: ERROR policy[0] selector \"web\": process 4242 is not a live process: stat "
       "/proc/4242/ns/net: no such file or directory; no rule",
       {4242}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine.pid = c.pid;
    namespaces.gone = {4242};
    namespaces.asked.clear();
    rules.clear();
    filter.calls.clear();
    run({dnat("web", "db", 80, "eth0"), good()});
    EXPECT_EQ(policyLines(),
              (Lines{"FIREWALL: processing policy[0]", c.error, "FIREWALL: processing policy[1]"}));
    EXPECT_EQ(rules,
              (Lines{"EnsureEstablishedRelated(FORWARD)", kGoodRule, kGoodRaw, kGoodRawReply}))
        << "neither the container rule nor the interface fallback";
    EXPECT_EQ(namespaces.asked, c.asked);
    EXPECT_EQ(failed, 1);
  }
}

// The names become the suffix of each test's name, where googletest allows only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Apply, PassValidationTest,
                         ::testing::Values(Orchestrator::RuleApply::kPerRule,
                                           Orchestrator::RuleApply::kBatch),
                         [](const auto& info) {
                           return info.param == Orchestrator::RuleApply::kPerRule ? "PerRule"
                                                                                  : "Batch";
                         });

}  // namespace
}  // namespace corvane::firewall
