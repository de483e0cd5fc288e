/*
 * Checks how a batch of wanted rules and a chain's listing become the text of one iptables-restore
 * transaction, and how a Manager then applies it. The text is compared whole, because the order of
 * its lines decides where a rule ends up and which copy a deletion takes. Further tests cover
 * telling Docker's rules from others, reading its bridges out of listings, and quoting words. The
 * ApplyBatchTest tests give a Manager a fake runner and read back its recorded calls: first the
 * listing, then, if something has to change, the restore. An answer must be registered with the
 * runner before the call that needs it.
 */
#include "iptables/batch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "iptables/docker_bridges.h"
#include "iptables/fake_runner_test.h"
#include "iptables/iptables.h"
#include "iptables/listing.h"
#include "iptables/listings_test.h"

namespace corvane::iptables {
namespace {

using Argv = std::vector<std::string>;

// The parameters are all strings, so a wrong order would still compile: the caller gives source,
// destination and protocol, while the rule's fields begin with chain and protocol. The empty field
// is the source port, which is why the expected lines carry --dport and no --sport.
ForwardAcceptRule forward(std::string source, std::string destination, std::string proto,
                          std::string port, std::string comment) {
  return ForwardAcceptRule{"FORWARD", std::move(proto), std::move(source), std::move(destination),
                           "",        std::move(port),  std::move(comment)};
}

TEST(BatchTransactionTest, PlaysThePerRuleOperationsOnTheListing) {
  // kForwardListing: 1 no target, 2 udp, 3 policy C (8080), 4 policy A (80), 5 from 10.0.0.10,
  // 6 Docker's bridge rule.
  RuleBatch batch{0, "filter", "FORWARD", {}};
  // The stateful rule is not in the listing and goes in. Policy A's rule is already there, word
  // for word, and gives no line. The 8080 rule is there as "policy C", so the new comment makes it
  // a replacement.
  batch.steps = {
      StatefulRule{"FORWARD"},
      forward("10.0.0.1", "10.0.0.9", "tcp", "80", "policy A"),
      StatefulRule{"FORWARD"},  // present now: not inserted again
      forward("10.0.0.1", "10.0.0.9", "tcp", "8080", "c svc"),
      // The same fields as the first forward rule: it replaces the rule just inserted.
      forward("10.0.0.1", "10.0.0.9", "tcp", "80", "a \"quoted\" \\ name"),
  };
  // Each step is played on what the steps before it left, so repeating the stateful rule costs
  // nothing. A replacement writes -I before -D: the two comments differ, so the deletion by words
  // cannot take the new rule. The last step takes out policy A, rule 4 of the listing.
  Result<std::string> text = BatchTransaction(batch, kForwardListing);
  ASSERT_TRUE(text.ok()) << text.error().text();
  // Docker's bridge rule (6) comes after policy A's rule (4), which so stays where it is.
  EXPECT_EQ(text.value(),
            "*filter\n"
            "-I FORWARD -m state --state established,related -j ACCEPT\n"
            "-I FORWARD -p tcp -s 10.0.0.1 -d 10.0.0.9 --dport 8080 -m comment --comment \"c "
            "svc\" -j ACCEPT\n"
            "-D FORWARD -p tcp -s 10.0.0.1 -d 10.0.0.9 --dport 8080 -m comment --comment \"policy "
            "C\" -j ACCEPT\n"
            "-I FORWARD -p tcp -s 10.0.0.1 -d 10.0.0.9 --dport 80 -m comment --comment \"a "
            "\\\"quoted\\\" \\\\ name\" -j ACCEPT\n"
            "-D FORWARD -p tcp -s 10.0.0.1 -d 10.0.0.9 --dport 80 -m comment --comment \"policy "
            "A\" -j ACCEPT\n"
            "COMMIT\n");
}

// clang-format off
// FORWARD after Docker moved its jumps to the top: the daemon's rules stand below them.
const std::string kMovedByDocker =
    "Chain FORWARD (policy DROP 0 packets, 0 bytes)\n"
    "num   pkts bytes target     prot opt in     out     source               destination         \n"
    "1        0     0 DOCKER-USER  0    --  *      *       0.0.0.0/0            0.0.0.0/0           \n"
    "2        0     0 DOCKER-ISOLATION-STAGE-1  0    --  *      *       0.0.0.0/0            0.0.0.0/0           \n"
    "3        0     0 ACCEPT     6    --  *      *       10.0.0.1             10.0.0.9             tcp dpt:80 /* web */\n"
    "4        0     0 ACCEPT     0    --  *      *       0.0.0.0/0            0.0.0.0/0            state RELATED,ESTABLISHED\n"
    "5        0     0 ACCEPT     0    --  *      docker0  0.0.0.0/0            0.0.0.0/0            ctstate RELATED,ESTABLISHED\n"
    "6        0     0 DOCKER     0    --  *      docker0  0.0.0.0/0            0.0.0.0/0           \n";
// clang-format on

// Each of the daemon's rules goes back above Docker's first rule: its copy below is deleted by
// its words first (a deletion by words takes the first such rule, which the new one would be),
// then it goes in at the top; one transaction, so the chain never shows it missing.
TEST(BatchTransactionTest, RulesBelowDockersFirstRuleGoBackAboveIt) {
  RuleBatch batch{0, "filter", "FORWARD", {}};
  // -I without a position puts a rule first, so the steps' order is turned round in the chain: the
  // stateful rule goes in, then the web rule above it, which is the order of the listing `after`
  // below.
  batch.steps = {StatefulRule{"FORWARD"}, forward("10.0.0.1", "10.0.0.9", "tcp", "80", "web")};
  Result<std::string> text = BatchTransaction(batch, kMovedByDocker);
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(text.value(),
            "*filter\n"
            "-D FORWARD -m state --state established,related -j ACCEPT\n"
            "-I FORWARD -m state --state established,related -j ACCEPT\n"
            "-D FORWARD -p tcp -s 10.0.0.1 -d 10.0.0.9 --dport 80 -m comment --comment web -j "
            "ACCEPT\n"
            "-I FORWARD -p tcp -s 10.0.0.1 -d 10.0.0.9 --dport 80 -m comment --comment web -j "
            "ACCEPT\n"
            "COMMIT\n");
  // Once above Docker's rules, a second pass finds nothing to do.
  const std::string after =
      "Chain FORWARD (policy DROP 0 packets, 0 bytes)\n"
      "num   pkts bytes target     prot opt in     out     source               destination\n"
      "1        0     0 ACCEPT     6    --  *      *       10.0.0.1             10.0.0.9         "
      "    tcp dpt:80 /* web */\n"
      "2        0     0 ACCEPT     0    --  *      *       0.0.0.0/0            0.0.0.0/0        "
      "    state RELATED,ESTABLISHED\n"
      "3        0     0 DOCKER-USER  0    --  *      *       0.0.0.0/0            0.0.0.0/0\n";
  // `after` is the chain as the transaction leaves it, cut short after Docker's first jump. Both
  // rules stand above that jump, so neither is moved; if this gave text, each pass would rewrite
  // the chain.
  text = BatchTransaction(batch, after);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "");
}

TEST(IsDockersTest, DockersJumpsBridgesAndTheEndOfDockerUser) {
  struct Case {
    const char* line;
    bool dockers;
  };
  // clang-format off
  const Case cases[] = {
      {"1 0 0 DOCKER-USER  0    --  *      *       0.0.0.0/0            0.0.0.0/0", true},
      {"1 0 0 DOCKER-FORWARD  0    --  *      *       0.0.0.0/0            0.0.0.0/0", true},
      {"1 0 0 DOCKER-ISOLATION-STAGE-1  0    --  *      *       0.0.0.0/0            0.0.0.0/0", true},
      {"1 0 0 DOCKER     0    --  *      br-3f2a9c1d5e6b  0.0.0.0/0            0.0.0.0/0", true},
      {"1 0 0 ACCEPT     0    --  *      br-3f2a9c1d5e6b  0.0.0.0/0            0.0.0.0/0            ctstate RELATED,ESTABLISHED", true},
      {"1 0 0 ACCEPT     0    --  br-3f2a9c1d5e6b !br-3f2a9c1d5e6b  0.0.0.0/0            0.0.0.0/0", true},
      {"1 0 0 ACCEPT     0    --  docker0 !docker0  0.0.0.0/0            0.0.0.0/0", true},
      {"1 0 0 DROP       0    --  !br-3f2a9c1d5e6b *  0.0.0.0/0            172.18.0.2", true},
      {"1 0 0 RETURN     0    --  *      *       0.0.0.0/0            0.0.0.0/0", true},
      // The daemon's own rules, the operator's and other tools'.
      {"1 0 0 ACCEPT     0    --  *      *       0.0.0.0/0            0.0.0.0/0            state RELATED,ESTABLISHED", false},
      {"1 0 0 ACCEPT     6    --  *      *       10.0.0.1             10.0.0.9             tcp dpt:80 /* web */", false},
      {"1 0 0 RETURN     0    --  *      *       10.0.0.1             0.0.0.0/0", false},
      {"1 0 0 DROP       0    --  eth0   *       0.0.0.0/0            0.0.0.0/0", false},
      {"1 0 0 LIBVIRT_FWO  0    --  *      *       0.0.0.0/0            0.0.0.0/0", false},
      {"1 0 0 ACCEPT     0    --  *      virbr0  0.0.0.0/0            0.0.0.0/0", false},
      // The daemon's raw accept names a bridge, and carries a comment as Docker's rules never do.
      {"1 0 0 ACCEPT     6    --  br-77aa01bc22dd *  10.2.0.2  10.1.0.3  tcp dpt:5432 /* api */", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<ListedRule> rule = ParseListedRule(c.line);
    ASSERT_TRUE(rule.has_value());
    EXPECT_EQ(IsDockers(*rule), c.dockers);
  }
}

// clang-format off
// Engine 28's raw PREROUTING: a drop for each container address from outside its bridge.
const std::string kRawWithDrops =
    "Chain PREROUTING (policy ACCEPT 0 packets, 0 bytes)\n"
    "num   pkts bytes target     prot opt in     out     source               destination         \n"
    "1        0     0 DROP       0    --  !br-3f2a9c1d5e6b *       0.0.0.0/0            10.1.0.3            \n"
    "2        0     0 DROP       0    --  !br-77aa01bc22dd *       0.0.0.0/0            10.2.0.2            \n";
// Not an empty chain: the CT rule shows that it is the lack of a drop, not the lack of rules, that
// keeps the accepts out.
const std::string kRawWithoutDrops =
    "Chain PREROUTING (policy ACCEPT 0 packets, 0 bytes)\n"
    "num   pkts bytes target     prot opt in     out     source               destination         \n"
    "1        0     0 CT         17   --  *      *       0.0.0.0/0            0.0.0.0/0            udp dpt:69 CT helper tftp\n";
// clang-format on

TEST(BatchTransactionTest, RawAcceptsOnlyWhereDockerDrops) {
  const RawAcceptRule rule{"tcp", "10.2.0.2", "10.1.0.3", "", "5432", "api"};
  RuleBatch batch{0, "raw", "PREROUTING", {rule, rule.Reply()}};
  Result<std::string> text = BatchTransaction(batch, kRawWithDrops);
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(text.value(),
            "*raw\n"
            "-I PREROUTING -p tcp -s 10.2.0.2 -d 10.1.0.3 --dport 5432 -m comment --comment api -j "
            "ACCEPT\n"
            "-I PREROUTING -p tcp -s 10.1.0.3 -d 10.2.0.2 --sport 5432 -m comment --comment api -j "
            "ACCEPT\n"
            "COMMIT\n");
  for (const std::string& listing : {kRawWithoutDrops, std::string()}) {
    SCOPED_TRACE(listing);
    text = BatchTransaction(batch, listing);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.value(), "");
  }
}

// clang-format off
// A pass of an earlier version left its accepts on any interface, replies included (one of them
// under an older comment); the operator keeps one on eth0; this version's accept, tied to the
// source's bridge, stands.
const std::string kRawOfAnEarlierVersion =
    "Chain PREROUTING (policy ACCEPT 0 packets, 0 bytes)\n"
    "num   pkts bytes target     prot opt in     out     source               destination         \n"
    "1        0     0 ACCEPT     6    --  br-77aa01bc22dd *  10.2.0.2   10.1.0.3   tcp dpt:5432 /* api */\n"
    "2        0     0 ACCEPT     6    --  *      *       10.1.0.3             10.2.0.2             tcp spt:5432 /* api */\n"
    "3        0     0 ACCEPT     6    --  *      *       10.1.0.3             10.2.0.2             tcp spt:5432 /* old name */\n"
    "4        0     0 ACCEPT     6    --  eth0   *       10.1.0.3             10.2.0.2             tcp spt:5432 /* api */\n"
    "5        0     0 ACCEPT     6    --  *      *       10.2.0.2             10.1.0.3             tcp dpt:5432 /* api */\n"
    "6        0     0 DROP       0    --  !br-3f2a9c1d5e6b *       0.0.0.0/0            10.1.0.3            \n"
    "7        0     0 DROP       0    --  !br-77aa01bc22dd *       0.0.0.0/0            10.2.0.2            \n";
// clang-format on

// The tied accept stays where it is; every copy of a retired shape goes, whatever its comment;
// a rule with an interface is no copy of a shape without one.
TEST(BatchTransactionTest, RetiredRawShapesGoAndTheTiedAcceptStays) {
  // Rule 1 of the listing is this very accept, bridge included, so it is neither inserted again
  // nor moved.
  RawAcceptRule tied{"tcp", "10.2.0.2", "10.1.0.3", "", "5432", "api"};
  tied.inInterface = "br-77aa01bc22dd";
  // Without an interface this is the shape of rule 5. `retired` turns the step from "have this
  // rule" into "have no copy of it".
  RawAcceptRule oldRequest{"tcp", "10.2.0.2", "10.1.0.3", "", "5432", "api"};
  oldRequest.retired = true;
  RawAcceptRule oldReply = oldRequest.Reply();
  // Set by hand, so the test does not depend on Reply() passing the flag on.
  oldReply.retired = true;
  RuleBatch batch{0, "raw", "PREROUTING", {tied, oldRequest, oldReply}};
  Result<std::string> text = BatchTransaction(batch, kRawOfAnEarlierVersion);
  ASSERT_TRUE(text.ok()) << text.error().text();
  // The request's step takes rule 5, the reply's takes 2 and 3. Each deletion uses the comment as
  // listed, "old name" for rule 3, since a -D with other words would not find the rule. Rule 4
  // keeps its place because of its eth0.
  EXPECT_EQ(text.value(),
            "*raw\n"
            "-D PREROUTING -p tcp -s 10.2.0.2 -d 10.1.0.3 --dport 5432 -m comment --comment api -j "
            "ACCEPT\n"
            "-D PREROUTING -p tcp -s 10.1.0.3 -d 10.2.0.2 --sport 5432 -m comment --comment api -j "
            "ACCEPT\n"
            "-D PREROUTING -p tcp -s 10.1.0.3 -d 10.2.0.2 --sport 5432 -m comment --comment \"old "
            "name\" -j ACCEPT\n"
            "COMMIT\n");
  // Once they are gone, nothing is left to do.
  text = BatchTransaction(batch, kRawWithDrops);
  ASSERT_TRUE(text.ok());
  // This listing holds drops but none of the accepts: the two retired steps write nothing, and the
  // tied accept, absent here, is inserted with its -i.
  EXPECT_EQ(text.value(),
            "*raw\n"
            "-I PREROUTING -i br-77aa01bc22dd -p tcp -s 10.2.0.2 -d 10.1.0.3 --dport 5432 -m "
            "comment --comment api -j ACCEPT\n"
            "COMMIT\n");
}

TEST(DockerBridgesTest, DropsNameEachAddresssBridgeAndMasqueradesTheirSources) {
  const std::string nat =
      "Chain POSTROUTING (policy ACCEPT 0 packets, 0 bytes)\n"
      "num   pkts bytes target     prot opt in     out     source               destination\n"
      "1        0     0 MASQUERADE  0    --  *      !br-3f2a9c1d5e6b  10.1.0.0/24  0.0.0.0/0\n"
      "2        0     0 ACCEPT     0    --  *      *       10.2.0.0/24          0.0.0.0/0\n"
      // Docker's hairpin for a port that 10.2.0.2 publishes: it rewrites nothing else.
      "3        0     0 MASQUERADE  6    --  *      *       10.2.0.2             10.2.0.2          "
      "   "
      "tcp dpt:8080\n";
  DockerBridges b = DockerBridgesOf(kRawOfAnEarlierVersion, nat);
  EXPECT_EQ(b.bridgeOf, (std::map<std::string, std::string>{{"10.1.0.3", "br-3f2a9c1d5e6b"},
                                                            {"10.2.0.2", "br-77aa01bc22dd"}}));
  EXPECT_EQ(b.masquerades,
            (std::vector<DockerBridges::Masquerade>{{"10.1.0.0/24", "!br-3f2a9c1d5e6b"}}));
  EXPECT_TRUE(DockerBridgesOf(kRawWithoutDrops, "").bridgeOf.empty());
}

TEST(RawAcceptRuleTest, ReplySwapsAddressesAndPorts) {
  // With no destination the spec has no -d, and the reply has no -s: an empty address is left out
  // rather than written as a block.
  const RawAcceptRule noDestination{"udp", "10.2.0.2", "", "", "53", "dns"};
  EXPECT_EQ(noDestination.Spec(),
            (std::vector<std::string>{"-p", "udp", "-s", "10.2.0.2", "--dport", "53", "-m",
                                      "comment", "--comment", "dns", "-j", "ACCEPT"}));
  EXPECT_EQ(noDestination.Reply().Spec(),
            (std::vector<std::string>{"-p", "udp", "-d", "10.2.0.2", "--sport", "53", "-m",
                                      "comment", "--comment", "dns", "-j", "ACCEPT"}));
}

TEST(BatchTransactionTest, DnatRulesInContainerAndOnAnInterface) {
  RuleBatch container{812, "nat", "PREROUTING", {}};
  container.steps = {DnatRule{"", "0.0.0.0/0", "tcp", "53", "172.18.0.5", "53", "dns-api"}};
  // Its copy (rule 5) stands; the rules that differ from it in one field are not copies.
  Result<std::string> text = BatchTransaction(container, kPreroutingListing);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "");
  // A dnat rule under another comment is a different rule, not a copy to replace: the new one goes
  // in and no -D is written for "dns-api". Forward rules behave otherwise, as the first test
  // shows.
  container.steps = {DnatRule{"", "0.0.0.0/0", "tcp", "53", "172.18.0.5", "53", "dns"}};
  text = BatchTransaction(container, kPreroutingListing);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(),
            "*nat\n"
            "-I PREROUTING -d 0.0.0.0/0 -p tcp --dport 53 -m comment --comment dns -j DNAT --to "
            "172.18.0.5:53\n"
            "COMMIT\n");

  const std::string host =
      "Chain PREROUTING (policy ACCEPT 0 packets, 0 bytes)\n"
      "num   pkts bytes target     prot opt in     out     source               destination\n"
      "1        0     0 DNAT       6    --  eth0   *       0.0.0.0/0            0.0.0.0/0      "
      "      tcp dpt:80 /* web */ to:172.18.0.5:80\n";
  RuleBatch iface{0, "nat", "PREROUTING", {}};
  // Rules on the host name an interface where the container's names a destination. Of the four
  // steps two give a line: the first is in the listing, and the third finds what the second put in
  // the model.
  iface.steps = {
      DnatRule{"eth0", "", "tcp", "80", "172.18.0.5", "80", "web"},    // present
      DnatRule{"eth1", "", "tcp", "80", "172.18.0.5", "80", "web"},    // absent
      DnatRule{"eth1", "", "tcp", "80", "172.18.0.5", "80", "web"},    // present now
      DnatRule{"eth0", "", "tcp", "80", "172.18.0.5", "80", "web 2"},  // another comment
  };
  text = BatchTransaction(iface, host);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(),
            "*nat\n"
            "-I PREROUTING -i eth1 -p tcp --dport 80 -m comment --comment web -j DNAT --to "
            "172.18.0.5:80\n"
            "-I PREROUTING -i eth0 -p tcp --dport 80 -m comment --comment \"web 2\" -j DNAT --to "
            "172.18.0.5:80\n"
            "COMMIT\n");
}

TEST(BatchTransactionTest, NothingToChangeIsNoTransaction) {
  const std::string listing =
      "Chain FORWARD (policy ACCEPT 0 packets, 0 bytes)\n"
      "num   pkts bytes target     prot opt in     out     source               destination\n"
      "1        0     0 ACCEPT     0    --  *      *       0.0.0.0/0            0.0.0.0/0      "
      "      state RELATED,ESTABLISHED\n";
  // The listing prints the states as RELATED,ESTABLISHED while the rule asks for
  // established,related; the two have to compare as equal, or each pass would insert the rule
  // anew.
  RuleBatch batch{0, "filter", "FORWARD", {StatefulRule{"FORWARD"}}};
  Result<std::string> text = BatchTransaction(batch, listing);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "");
}

TEST(BatchTransactionTest, ALineBreakInAWordIsRefused) {
  // iptables-restore reads its input line by line, so what follows the break would be taken as a
  // line of its own, here one that flushes FORWARD. Quotes do not join lines, so the word is
  // refused and with it the whole text.
  RuleBatch batch{0, "filter", "FORWARD", {forward("10.0.0.1", "", "tcp", "80", "a\n-F FORWARD")}};
  // The empty listing matters: the rule must be missing for its words to be written at all.
  Result<std::string> text = BatchTransaction(batch, "");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().text(), "cannot write \"a\\n-F FORWARD\" in an iptables-restore line");
}

TEST(RestoreWordTest, QuotesWhatIptablesRestoreWouldSplitOrUnquote) {
  struct Case {
    const char* word;
    const char* want;
  };
  // Double quotes and backslashes get a backslash in front; a blank, a tab, an apostrophe or a #
  // only needs the quotes around the word. An empty word is written as "", since bare it would
  // vanish and the next word would be read in its place.
  const Case cases[] = {
      {"ACCEPT", "ACCEPT"},
      {"10.0.0.1/32", "10.0.0.1/32"},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"#x", "\"#x\""},
      {"it's", "\"it's\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    Result<std::string> w = RestoreWord(c.word);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.value(), c.want);
  }
  EXPECT_FALSE(RestoreWord("a\rb").ok());
  // The length is given because a string built from the pointer alone would stop at the NUL and be
  // the valid word "a".
  EXPECT_FALSE(RestoreWord(std::string("a\0b", 3)).ok());
}

// A Manager from make() keeps writing to `runner_` and `trace_`, so it must not outlive the
// fixture; the tests hold it in a local variable.
class ApplyBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/ip_tables_names.XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    tables_ = path;
    ASSERT_EQ(::write(fd, "filter\n", 7), 7);
    ::close(fd);
  }
  void TearDown() override {
    if (!tables_.empty()) ::unlink(tables_.c_str());
  }

  // A Manager of the legacy flavour (its probe finds Docker's chain) or of the default one.
  std::unique_ptr<Manager> make(bool legacy, bool debug) {
    Programs p;
    p.legacyTables = legacy ? tables_ : "/nonexistent/ip_tables_names";
    // The save program's answer is the same for both flavours; what differs is whether the tables
    // file exists.
    runner_.On({p.legacySave}, Exited(0, kLegacyDockerUserSave));
    auto m = NewManager(
        debug, runner_, [this](std::string_view l) { trace_.emplace_back(l); }, p);
    // Drops the calls of the flavour probe, so the tests count from the first call of their own.
    runner_.calls.clear();
    return m;
  }

  std::string tables_;
  FakeRunner runner_;
  std::vector<std::string> trace_;
};

const std::string kStdIpt = "/usr/sbin/iptables";
const std::string kListing =
    "Chain FORWARD (policy ACCEPT 0 packets, 0 bytes)\n"
    "num   pkts bytes target     prot opt in     out     source               destination\n";

TEST_F(ApplyBatchTest, HostChainIsListedOnceAndChangedInOneRestore) {
  auto m = make(false, true);
  runner_.On({kStdIpt, "-w", "-t", "filter", "--line-number"}, Exited(0, kListing));
  RuleBatch batch{0,
                  "filter",
                  "FORWARD",
                  {StatefulRule{"FORWARD"}, forward("10.0.0.1", "", "tcp", "80", "web api")}};
  ASSERT_TRUE(m->ApplyBatch(batch).ok());
  ASSERT_EQ(runner_.calls.size(), 2u);
  EXPECT_EQ(runner_.calls[0].argv,
            (Argv{kStdIpt, "-w", "-t", "filter", "--line-number", "-n", "-v", "-L", "FORWARD"}));
  // Standard error is dropped for the listing, whose output is parsed, and kept for the restore,
  // whose message goes into the error.
  EXPECT_EQ(runner_.calls[0].capture, Capture::kStdoutDropStderr);
  // Without --noflush iptables-restore would empty the table it is given before adding the lines.
  EXPECT_EQ(runner_.calls[1].argv, (Argv{"/usr/sbin/iptables-restore", "--noflush"}));
  EXPECT_EQ(runner_.calls[1].capture, Capture::kStdoutAndStderr);
  const std::string text =
      "*filter\n"
      "-I FORWARD -m state --state established,related -j ACCEPT\n"
      "-I FORWARD -p tcp -s 10.0.0.1 --dport 80 -m comment --comment \"web api\" -j ACCEPT\n"
      "COMMIT\n";
  EXPECT_EQ(runner_.calls[1].input, text);
  EXPECT_EQ(trace_, (std::vector<std::string>{
                        "[IPTABLES DEBUG] /usr/sbin/iptables-restore --noflush\n",
                        "[IPTABLES DEBUG] *filter\n",
                        "[IPTABLES DEBUG] -I FORWARD -m state --state established,related -j "
                        "ACCEPT\n",
                        "[IPTABLES DEBUG] -I FORWARD -p tcp -s 10.0.0.1 --dport 80 -m comment "
                        "--comment \"web api\" -j ACCEPT\n",
                        "[IPTABLES DEBUG] COMMIT\n"}));
}

TEST_F(ApplyBatchTest, ContainerChainGoesThroughNsenterWithTheNamespaceRestoreProgram) {
  auto m = make(false, false);
  // No answer is registered for the listing; the chain then counts as having no rules, so the dnat
  // rule is missing and a restore must follow.
  RuleBatch batch{812,
                  "nat",
                  "PREROUTING",
                  {DnatRule{"", "0.0.0.0/0", "tcp", "80", "172.18.0.5", "80", "web"}}};
  ASSERT_TRUE(m->ApplyBatch(batch).ok());
  ASSERT_EQ(runner_.calls.size(), 2u);
  EXPECT_EQ(runner_.calls[0].argv,
            (Argv{"nsenter", "-t", "812", "-n", "--", "/sbin/iptables", "-w", "-t", "nat",
                  "--line-number", "-n", "-v", "-L", "PREROUTING"}));
  // -n enters the network namespace alone, so the program still comes from the daemon's own file
  // system and the container need not have iptables.
  EXPECT_EQ(runner_.calls[1].argv,
            (Argv{"nsenter", "-t", "812", "-n", "--", "/sbin/iptables-restore", "--noflush"}));
  EXPECT_TRUE(trace_.empty());
}

// The legacy restore programs, which wait for the xtables lock with -w (the nft ones take no
// lock and ignore it).
TEST_F(ApplyBatchTest, LegacyFlavourUsesTheLegacyRestorePrograms) {
  auto m = make(true, false);
  // Ends the test at once if the probe did not choose the legacy flavour; the calls compared below
  // would mean nothing.
  ASSERT_EQ(m->Binary(), "/usr/sbin/iptables-legacy");
  RuleBatch host{0, "filter", "DOCKER-USER", {StatefulRule{"DOCKER-USER"}}};
  RuleBatch container{812,
                      "nat",
                      "PREROUTING",
                      {DnatRule{"", "0.0.0.0/0", "tcp", "80", "172.18.0.5", "80", "web"}}};
  ASSERT_TRUE(m->ApplyBatch(host).ok());
  ASSERT_TRUE(m->ApplyBatch(container).ok());
  EXPECT_EQ(runner_.argvs(),
            (std::vector<Argv>{{"/usr/sbin/iptables-legacy", "-w", "-t", "filter", "--line-number",
                                "-n", "-v", "-L", "DOCKER-USER"},
                               {"/usr/sbin/iptables-legacy-restore", "-w", "--noflush"},
                               {"nsenter", "-t", "812", "-n", "--", "/sbin/iptables-legacy", "-w",
                                "-t", "nat", "--line-number", "-n", "-v", "-L", "PREROUTING"},
                               {"nsenter", "-t", "812", "-n", "--", "/sbin/iptables-legacy-restore",
                                "-w", "--noflush"}}));
}

TEST_F(ApplyBatchTest, NothingToChangeRunsNoRestore) {
  auto m = make(false, true);
  runner_.On(
      {kStdIpt},
      Exited(0, kListing + "1        0     0 ACCEPT     0    --  *      *       0.0.0.0/0      "
                           "      0.0.0.0/0            state RELATED,ESTABLISHED\n"));
  ASSERT_TRUE(m->ApplyBatch({0, "filter", "FORWARD", {StatefulRule{"FORWARD"}}}).ok());
  EXPECT_EQ(runner_.calls.size(), 1u);
  EXPECT_TRUE(trace_.empty());
}

TEST_F(ApplyBatchTest, FailuresNameTheChainAndCarryTheOutput) {
  auto m = make(false, false);
  RuleBatch batch{0, "filter", "FORWARD", {forward("10.0.0.1", "", "tpc", "80", "x")}};
  runner_.On({"/usr/sbin/iptables-restore"},
             Exited(2,
                    "iptables-restore v1.8.9 (nf_tables): unknown protocol \"tpc\" "
                    "specified\nError occurred at line: 2\n"));
  Status s = m->ApplyBatch(batch);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "iptables-restore of filter FORWARD failed: exit status 2\noutput: iptables-restore "
            "v1.8.9 (nf_tables): unknown protocol \"tpc\" specified\nError occurred at line: 2\n");

  // Assigned in place, so the Manager goes on with the same object, now without the recorded calls
  // and the old answers.
  runner_ = FakeRunner();
  runner_.On({kStdIpt}, Exited(4, "Fatal: can't open lock file\n"));
  s = m->ApplyBatch(batch);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "failed to list filter FORWARD: exit status 4");
  EXPECT_EQ(runner_.calls.size(), 1u);  // no transaction without the chain's state
}

// Listing a legacy table creates it: where the kernel holds no legacy raw table there is no
// drop of Docker's to pass, and nothing is listed or placed.
TEST_F(ApplyBatchTest, NoLegacyRawTableIsNeitherListedNorMade) {
  auto m = make(true, false);
  ASSERT_EQ(m->Binary(), "/usr/sbin/iptables-legacy");
  // SetUp() wrote only "filter" to the tables file, so there is no raw table here. The batch and
  // the single call both succeed without running a program: having nothing to do is no failure.
  const RawAcceptRule rule{"tcp", "10.2.0.2", "10.1.0.3", "", "5432", "api"};
  ASSERT_TRUE(m->ApplyBatch({0, "raw", "PREROUTING", {rule, rule.Reply()}}).ok());
  ASSERT_TRUE(m->InsertRawAccept(rule).ok());
  EXPECT_EQ(runner_.calls.size(), 0u);
}

}  // namespace
}  // namespace corvane::iptables
