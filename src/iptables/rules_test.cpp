#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iptables/fake_runner_test.h"
#include "iptables/iptables.h"
#include "iptables/listings_test.h"

namespace corvane::iptables {
namespace {

using Argv = std::vector<std::string>;

const std::string kIpt = "/usr/sbin/iptables";
const Argv kForwardList = {kIpt, "-w", "--line-number", "-n", "-v", "-L", "FORWARD"};
const Argv kContainerList = {
    "nsenter", "-t", "812", "-n",  "--", "/sbin/iptables", "-w", "--line-number",
    "-n",      "-v", "-t",  "nat", "-L", "PREROUTING"};

class RulesTest : public ::testing::Test {
 protected:
  // The probe finds no Docker chain in the legacy tables: the default program is used.
  void SetUp() override {
    runner_.On({"/usr/sbin/iptables-legacy", "-n", "-L"},
               Exited(0, "Chain INPUT (policy ACCEPT)\n"));
    mgr_ = NewManager(true, runner_, [this](std::string_view l) { trace_.emplace_back(l); });
    runner_.calls.clear();
  }

  // The runs after the probe.
  std::vector<Argv> argvs() const { return runner_.argvs(); }

  FakeRunner runner_;
  std::vector<std::string> trace_;
  std::unique_ptr<Manager> mgr_;
};

// clang-format off
// A FORWARD listing whose rules 2, 5 and 7 are the accept rule from 172.18.0.2 to port 443.
const std::string kThreeCopies =
    "Chain FORWARD (policy DROP 0 packets, 0 bytes)\n"
    "num   pkts bytes target     prot opt in     out     source               destination         \n"
    "1        0     0 ACCEPT     6    --  *      *       172.18.0.3           0.0.0.0/0            tcp dpt:443 /* other */\n"
    "2       12  1720 ACCEPT     6    --  *      *       172.18.0.2           0.0.0.0/0            tcp dpt:443 /* web-api */\n"
    "3        0     0 ACCEPT     6    --  *      *       172.18.0.2           0.0.0.0/0            tcp dpt:4430 /* web-api */\n"
    "4        0     0 ACCEPT     17   --  *      *       172.18.0.2           0.0.0.0/0            udp dpt:443 /* web-api */\n"
    "5       3K  512K ACCEPT     6    --  *      *       172.18.0.2           0.0.0.0/0            tcp dpt:443 /* old name */\n"
    "6        0     0 ACCEPT     6    --  *      *       172.18.0.20          0.0.0.0/0            tcp dpt:443 /* web-api */\n"
    "7        0     0 ACCEPT     6    --  *      *       172.18.0.2           0.0.0.0/0            tcp dpt:443 /* web-api */\n";
// clang-format on

TEST_F(RulesTest, StatefulRuleIsInsertedOnlyWhenTheCheckSaysAbsent) {
  const Argv check = {kIpt, "-w",    "-C",      "DOCKER-USER",
                      "-m", "state", "--state", "established,related",
                      "-j", "ACCEPT"};
  const Argv insert = {kIpt, "-w",    "-I",      "DOCKER-USER",
                       "-m", "state", "--state", "established,related",
                       "-j", "ACCEPT"};
  struct Case {
    const char* what;
    ProcessResult check;
    bool inserts;
  };
  const Case cases[] = {
      {"status 1: absent", Exited(1), true},
      {"status 0: present", Exited(0), false},
      {"status 2: cannot tell, counts as present", Exited(2), false},
      {"ended by a signal", Signaled("killed"), false},
      {"cannot start", NotStarted("fork/exec /usr/sbin/iptables: no such file or directory"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runner_ = FakeRunner();
    trace_.clear();
    runner_.On({kIpt, "-w", "-C"}, c.check);
    ASSERT_TRUE(mgr_->EnsureEstablishedRelated("DOCKER-USER").ok());
    std::vector<Argv> want = {check};
    if (c.inserts) want.push_back(insert);
    EXPECT_EQ(argvs(), want);
    EXPECT_EQ(runner_.calls[0].capture, Capture::kStdoutDropStderr);
    // Only the insertion is traced.
    EXPECT_EQ(trace_.size(), c.inserts ? 1u : 0u);
  }
}

TEST_F(RulesTest, StatefulInsertionErrorIsReturnedUnchanged) {
  runner_.On({kIpt, "-w", "-C"}, Exited(1));
  runner_.On({kIpt, "-w", "-I"}, Exited(1, "iptables: No chain/target/match by that name.\n"));
  Status s = mgr_->EnsureEstablishedRelated("DOCKER-USER");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "iptables -w -I DOCKER-USER -m state --state established,related -j ACCEPT failed: "
            "exit status 1\noutput: iptables: No chain/target/match by that name.\n");
}

TEST_F(RulesTest, ForwardAcceptListsUntracedThenInsertsTraced) {
  ASSERT_TRUE(mgr_->InsertForwardAccept("FORWARD", "172.18.0.2", "172.18.0.3", "udp", "5353", "53",
                                        "dns resolver")
                  .ok());
  EXPECT_EQ(argvs(),
            (std::vector<Argv>{
                kForwardList,
                {kIpt,         "-w",      "-I",         "FORWARD",      "-p",   "udp",     "-s",
                 "172.18.0.2", "-d",      "172.18.0.3", "--sport",      "5353", "--dport", "53",
                 "-m",         "comment", "--comment",  "dns resolver", "-j",   "ACCEPT"}}));
  EXPECT_EQ(runner_.calls[0].capture, Capture::kStdoutDropStderr);
  EXPECT_EQ(runner_.calls[1].capture, Capture::kStdoutAndStderr);
  EXPECT_EQ(trace_, (std::vector<std::string>{
                        "[IPTABLES DEBUG] /usr/sbin/iptables -w -I FORWARD -p udp -s 172.18.0.2 -d "
                        "172.18.0.3 --sport 5353 --dport 53 -m comment --comment dns resolver -j "
                        "ACCEPT\n"}));
}

TEST_F(RulesTest, ForwardAcceptLeavesEmptyMatchesOut) {
  ASSERT_TRUE(
      mgr_->InsertForwardAccept("DOCKER-USER", "172.18.0.2", "", "tcp", "", "443", "web-api").ok());
  ASSERT_EQ(argvs().size(), 2u);
  EXPECT_EQ(argvs()[0], (Argv{kIpt, "-w", "--line-number", "-n", "-v", "-L", "DOCKER-USER"}));
  EXPECT_EQ(argvs()[1],
            (Argv{kIpt, "-w", "-I", "DOCKER-USER", "-p", "tcp", "-s", "172.18.0.2", "--dport",
                  "443", "-m", "comment", "--comment", "web-api", "-j", "ACCEPT"}));
}

// The new rule goes in first (at the top), so each older copy is then one further down.
TEST_F(RulesTest, OlderCopiesAreDeletedAfterTheInsertionFromTheHighestNumberDown) {
  runner_.On(kForwardList, Exited(0, kThreeCopies));
  ASSERT_TRUE(
      mgr_->InsertForwardAccept("FORWARD", "172.18.0.2", "", "tcp", "", "443", "web-api").ok());
  EXPECT_EQ(argvs(), (std::vector<Argv>{
                         kForwardList,
                         {kIpt, "-w", "-I", "FORWARD", "-p", "tcp", "-s", "172.18.0.2", "--dport",
                          "443", "-m", "comment", "--comment", "web-api", "-j", "ACCEPT"},
                         {kIpt, "-w", "-D", "FORWARD", "8"},
                         {kIpt, "-w", "-D", "FORWARD", "6"},
                         {kIpt, "-w", "-D", "FORWARD", "3"}}));
  EXPECT_EQ(trace_.size(), 4u);  // the insertion and the three deletions
}

TEST_F(RulesTest, AFailedDeletionStopsTheDeletions) {
  runner_.On(kForwardList, Exited(0, kThreeCopies));
  runner_.On({kIpt, "-w", "-D", "FORWARD", "6"},
             Exited(1, "iptables: Index of deletion too big.\n"));
  Status s = mgr_->InsertForwardAccept("FORWARD", "172.18.0.2", "", "tcp", "", "443", "web-api");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "failed to delete old FORWARD rules: iptables -w -D FORWARD 6 failed: exit status "
            "1\noutput: iptables: Index of deletion too big.\n");
  ASSERT_EQ(argvs().size(), 4u);
  EXPECT_EQ(argvs()[1][2], "-I");
  EXPECT_EQ(argvs()[2], (Argv{kIpt, "-w", "-D", "FORWARD", "8"}));
  EXPECT_EQ(argvs()[3], (Argv{kIpt, "-w", "-D", "FORWARD", "6"}));
}

// A failed insertion deletes nothing: the older copies stay in force.
TEST_F(RulesTest, AFailedInsertionKeepsTheOlderCopies) {
  runner_.On(kForwardList, Exited(0, kThreeCopies));
  runner_.On({kIpt, "-w", "-I"}, Exited(4, "iptables: Resource temporarily unavailable.\n"));
  Status s = mgr_->InsertForwardAccept("FORWARD", "172.18.0.2", "", "tcp", "", "443", "web-api");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "iptables -w -I FORWARD -p tcp -s 172.18.0.2 --dport 443 -m comment --comment web-api "
            "-j ACCEPT failed: exit status 4\noutput: iptables: Resource temporarily "
            "unavailable.\n");
  EXPECT_EQ(argvs().size(), 2u);
}

TEST(NextNumberTest, CountsOnInDecimal) {
  // Line numbers stay text; the one after 9, 99 or a number longer than any integer type.
  struct Case {
    const char* num;
    const char* next;
  };
  for (const Case& c : {Case{"1", "2"}, Case{"9", "10"}, Case{"199", "200"},
                        Case{"99999999999999999999", "100000000000000000000"}}) {
    SCOPED_TRACE(c.num);
    FakeRunner runner;
    runner.On({"/usr/sbin/iptables", "-w", "--line-number"},
              Exited(0, std::string("Chain FORWARD (policy ACCEPT 0 packets, 0 bytes)\n") + c.num +
                            "  0 0 ACCEPT 6 -- * * 10.0.0.1 0.0.0.0/0 tcp dpt:80 /* x */\n"));
    auto mgr = NewManager(false, runner, [](std::string_view) {});
    runner.calls.clear();
    ASSERT_TRUE(mgr->InsertForwardAccept("FORWARD", "10.0.0.1", "", "tcp", "", "80", "x").ok());
    ASSERT_EQ(runner.argvs().size(), 3u);
    EXPECT_EQ(runner.argvs()[2], (Argv{"/usr/sbin/iptables", "-w", "-D", "FORWARD", c.next}));
  }
}

TEST_F(RulesTest, ForwardRulesOfOtherPoliciesStay) {
  // The rules of kForwardListing are those of policies still in the file; the numbers deleted
  // are one further down than listed, after the insertion.
  struct Case {
    const char* what;
    std::string source, target, proto, port;
    std::vector<std::string> deleted;
  };
  const Case cases[] = {
      {"policy A (port 80) leaves C's 8080 and the rule from 10.0.0.10",
       "10.0.0.1",
       "10.0.0.9",
       "tcp",
       "80",
       {"5"}},
      {"policy C (port 8080)", "10.0.0.1", "10.0.0.9", "tcp", "8080", {"4"}},
      {"udp leaves tcp", "10.0.0.1", "10.0.0.9", "udp", "80", {"3"}},
      {"from 10.0.0.10", "10.0.0.10", "10.0.0.9", "tcp", "80", {"6"}},
      {"no destination: only the rule without one", "10.0.0.1", "", "tcp", "80", {"2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runner_ = FakeRunner();
    runner_.On(kForwardList, Exited(0, kForwardListing));
    ASSERT_TRUE(
        mgr_->InsertForwardAccept("FORWARD", c.source, c.target, c.proto, "", c.port, "x").ok());
    std::vector<std::string> deleted;
    for (const Argv& a : argvs()) {
      if (a.size() == 5 && a[2] == "-D") deleted.push_back(a[4]);
    }
    EXPECT_EQ(deleted, c.deleted);
    EXPECT_EQ(argvs()[1][2], "-I");
  }
}

TEST_F(RulesTest, FailedListingDeletesNothingAndStillInserts) {
  runner_.On(kForwardList, Exited(4, "Fatal: can't open lock file /run/xtables.lock\n"));
  ASSERT_TRUE(mgr_->InsertForwardAccept("FORWARD", "10.0.0.1", "", "tcp", "", "80", "c").ok());
  ASSERT_EQ(argvs().size(), 2u);
  EXPECT_EQ(argvs()[1][2], "-I");
}

TEST_F(RulesTest, ContainerDnatArgumentsAndTrace) {
  ASSERT_TRUE(mgr_->InsertPreroutingRuleInContainer(812, "0.0.0.0/0", "tcp", "80", "172.18.0.5",
                                                    "80", "web")
                  .ok());
  EXPECT_EQ(argvs(), (std::vector<Argv>{
                         kContainerList,
                         {"nsenter",   "-t",  "812",     "-n",         "--",   "/sbin/iptables",
                          "-t",        "nat", "-I",      "PREROUTING", "-d",   "0.0.0.0/0",
                          "-p",        "tcp", "--dport", "80",         "-m",   "comment",
                          "--comment", "web", "-j",      "DNAT",       "--to", "172.18.0.5:80"}}));
  EXPECT_EQ(runner_.calls[0].capture, Capture::kStdoutDropStderr);
  EXPECT_EQ(trace_, (std::vector<std::string>{
                        "[IPTABLES DEBUG] nsenter -t 812 -n -- /sbin/iptables -t nat -I PREROUTING "
                        "-d 0.0.0.0/0 -p tcp --dport 80 -m comment --comment web -j DNAT --to "
                        "172.18.0.5:80\n"}));
}

TEST_F(RulesTest, ContainerDnatReplacesOnlyItsOwnOlderCopy) {
  struct Case {
    const char* what;
    std::string proto, comment;
    std::string deleted;
  };
  const Case cases[] = {
      // Numbers one further down than listed: the new rule went in first.
      {"tcp leaves udp, the longer comment and the empty one", "tcp", "dns-api", "6"},
      {"udp leaves tcp", "udp", "dns-api", "5"},
      {"the empty comment", "tcp", "", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runner_ = FakeRunner();
    runner_.On(kContainerList, Exited(0, kPreroutingListing));
    ASSERT_TRUE(mgr_->InsertPreroutingRuleInContainer(812, "0.0.0.0/0", c.proto, "53", "172.18.0.5",
                                                      "53", c.comment)
                    .ok());
    ASSERT_EQ(argvs().size(), 3u);
    EXPECT_EQ(argvs()[1][8], "-I");
    EXPECT_EQ(argvs()[2], (Argv{"nsenter", "-t", "812", "-n", "--", "/sbin/iptables", "-t", "nat",
                                "-D", "PREROUTING", c.deleted}));
  }
}

TEST_F(RulesTest, ContainerDnatFailedDeletionIsWrapped) {
  runner_.On(kContainerList, Exited(0, kPreroutingListing));
  runner_.On({"nsenter", "-t", "812", "-n", "--", "/sbin/iptables", "-t", "nat", "-D"},
             Exited(1, "iptables: Index of deletion too big.\n"));
  Status s = mgr_->InsertPreroutingRuleInContainer(812, "0.0.0.0/0", "tcp", "53", "172.18.0.5",
                                                   "53", "dns-api");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "failed to delete old container PREROUTING rules: nsenter iptables failed: exit status "
            "1\noutput: iptables: Index of deletion too big.\n");
  EXPECT_EQ(argvs().size(), 3u);  // the listing, the insertion and the failed deletion
}

TEST_F(RulesTest, ContainerGoneFailsAtTheInsertionUnwrapped) {
  runner_.On({"nsenter"},
             Exited(1, "nsenter: cannot open /proc/812/ns/net: No such file or directory\n"));
  Status s = mgr_->InsertPreroutingRuleInContainer(812, "0.0.0.0/0", "tcp", "80", "172.18.0.5",
                                                   "80", "web");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "nsenter iptables failed: exit status 1\noutput: nsenter: cannot open "
            "/proc/812/ns/net: No such file or directory\n");
  EXPECT_EQ(argvs().size(), 2u);
}

TEST_F(RulesTest, InterfaceDnatIsInsertedUnlessTheCheckFindsIt) {
  const Argv rule = {"-i",      "eth0",      "-p",      "tcp", "--dport", "80",   "-m",
                     "comment", "--comment", "web svc", "-j",  "DNAT",    "--to", "172.18.0.5:80"};
  Argv check = {kIpt, "-w", "-t", "nat", "-C", "PREROUTING"};
  check.insert(check.end(), rule.begin(), rule.end());
  Argv insert = {kIpt, "-w", "-t", "nat", "-I", "PREROUTING"};
  insert.insert(insert.end(), rule.begin(), rule.end());
  struct Case {
    const char* what;
    ProcessResult check;
    bool inserts;
  };
  const Case cases[] = {
      {"status 0: present", Exited(0), false},
      {"status 1: absent", Exited(1), true},
      {"status 2: cannot tell, inserted", Exited(2), true},
      {"cannot start: inserted (and the insertion reports why)",
       NotStarted("fork/exec /usr/sbin/iptables: no such file or directory"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runner_ = FakeRunner();
    trace_.clear();
    runner_.On({kIpt, "-w", "-t", "nat", "-C"}, c.check);
    ASSERT_TRUE(
        mgr_->InsertPreroutingRuleOnInterface("eth0", "tcp", "80", "172.18.0.5", "80", "web svc")
            .ok());
    std::vector<Argv> want = {check};
    if (c.inserts) want.push_back(insert);
    EXPECT_EQ(argvs(), want);
    EXPECT_EQ(runner_.calls[0].capture, Capture::kStdoutDropStderr);
    EXPECT_EQ(trace_.size(), c.inserts ? 1u : 0u);
  }
}

TEST_F(RulesTest, InterfaceDnatInsertionErrorIsReturnedUnchanged) {
  runner_.On({kIpt, "-w", "-t", "nat", "-C"}, Exited(1));
  runner_.On({kIpt, "-w", "-t", "nat", "-I"},
             Exited(2, "iptables v1.8.9 (nf_tables): unknown protocol \"tpc\" specified\n"));
  Status s = mgr_->InsertPreroutingRuleOnInterface("eth0", "tpc", "80", "172.18.0.5", "80", "w");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "iptables -w -t nat -I PREROUTING -i eth0 -p tpc --dport 80 -m comment --comment w -j "
            "DNAT --to 172.18.0.5:80 failed: exit status 2\noutput: iptables v1.8.9 (nf_tables): "
            "unknown protocol \"tpc\" specified\n");
}

}  // namespace
}  // namespace corvane::iptables
