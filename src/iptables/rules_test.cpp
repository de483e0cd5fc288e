#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iptables/fake_runner_test.h"
#include "iptables/iptables.h"
#include "iptables/listings_test.h"

namespace corvane::iptables {
namespace {

using Argv = std::vector<std::string>;

// The trace shows this full path, while the error texts name the program as plain "iptables".
const std::string kIpt = "/usr/sbin/iptables";
// A listing names its table even when it is filter; changes to filter leave -t out, as keepRule()
// builds them.
const Argv kForwardList = {kIpt, "-w", "-t", "filter", "--line-number",
                           "-n", "-v", "-L", "FORWARD"};
// 812 is the pid the container tests pass. Inside the namespace the program is /sbin/iptables, and
// the listing has -w while the changes there go without it.
const Argv kContainerList = {
    "nsenter",       "-t", "812", "-n", "--",        "/sbin/iptables", "-w", "-t", "nat",
    "--line-number", "-n", "-v",  "-L", "PREROUTING"};
// Lower case, as StatefulRule::Spec() writes it; the listings show the same states as
// RELATED,ESTABLISHED.
const Argv kStateful = {"-m", "state", "--state", "established,related", "-j", "ACCEPT"};

// Works on its own copy of `head`, so the shared constants stay as they are.
Argv concat(Argv head, const Argv& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The words of the accept rule from 172.18.0.2 to port 443 under `comment`.
Argv web443(const std::string& comment) {
  return {"-p", "tcp",     "-s",        "172.18.0.2", "--dport", "443",
          "-m", "comment", "--comment", comment,      "-j",      "ACCEPT"};
}

class RulesTest : public ::testing::Test {
 protected:
  // Neither flavour's tables show Docker's chain: the default program is used.
  void SetUp() override {
    mgr_ = NewManager(true, runner_, [this](std::string_view l) { trace_.emplace_back(l); });
    runner_.calls.clear();
  }

  // The runs after the probe.
  std::vector<Argv> argvs() const { return runner_.argvs(); }

  FakeRunner runner_;
  std::vector<std::string> trace_;
  // As the last member it is destroyed first, while the runner and the trace its callback writes
  // to still exist.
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

// clang-format off
const std::string kHead =
    "Chain DOCKER-USER (policy ACCEPT 0 packets, 0 bytes)\n"
    "num   pkts bytes target     prot opt in     out     source               destination         \n";
// Starts after the rule number: a case writes "2" + kStatefulLine to put the rule at position 2.
const std::string kStatefulLine =
    "  0     0 ACCEPT     0    --  *      *       0.0.0.0/0            0.0.0.0/0            state RELATED,ESTABLISHED\n";
// In the cases below, this jump counts as Docker's first rule.
const std::string kDockerJump =
    "  0     0 DOCKER-ISOLATION-STAGE-1  0    --  *      *       0.0.0.0/0            0.0.0.0/0           \n";
// Differs from the wanted rule twice, by the outgoing bridge and by ctstate instead of state. It
// also counts as one of Docker's rules, so a stateful rule below it stands too low.
const std::string kBridgeState =
    "  0     0 ACCEPT     0    --  *      br-3f2a9c1d5e6b  0.0.0.0/0            0.0.0.0/0            ctstate RELATED,ESTABLISHED\n";
// Not a rule of Docker's, so the stateful rule may stay below it.
const std::string kOperatorDrop =
    "  0     0 DROP       0    --  *      *       10.9.9.9             0.0.0.0/0           \n";
// clang-format on

// The one stateful rule of the chain must stand above Docker's first rule; Docker's own
// per-bridge stateful rules are not it.
TEST_F(RulesTest, StatefulRuleStandsOnceAboveDockersFirstRule) {
  const Argv insert = concat({kIpt, "-w", "-I", "DOCKER-USER"}, kStateful);
  const Argv remove = concat({kIpt, "-w", "-D", "DOCKER-USER"}, kStateful);
  struct Case {
    const char* what;
    ProcessResult listing;
    std::vector<Argv> changes;
  };
  // The order follows from deleting by words, which removes the first match. An old rule below
  // Docker's jump has to go before the insertion, or -D would take the new copy at the top. With
  // copies at 1 and 3 around Docker's rule 2, a single deletion would remove the good copy and
  // leave the low one, so both go and one is inserted. With copies at 1 and 2 above Docker's rule
  // 3, one deletion leaves the second, which is still high enough.
  const Case cases[] = {
      {"an empty chain", Exited(0, kHead), {insert}},
      {"above Docker's jump", Exited(0, kHead + "1" + kStatefulLine + "2" + kDockerJump), {}},
      {"below the operator's rule, above Docker's",
       Exited(0, kHead + "1" + kOperatorDrop + "2" + kStatefulLine + "3" + kDockerJump),
       {}},
      {"below Docker's jump: deleted first, then inserted at the top",
       Exited(0, kHead + "1" + kDockerJump + "2" + kStatefulLine),
       {remove, insert}},
      {"only Docker's per-bridge rule", Exited(0, kHead + "1" + kBridgeState), {insert}},
      {"twice above Docker's rules: the first copy goes",
       Exited(0, kHead + "1" + kStatefulLine + "2" + kStatefulLine + "3" + kBridgeState),
       {remove}},
      {"above and below Docker's rules: both go, then one at the top",
       Exited(0, kHead + "1" + kStatefulLine + "2" + kBridgeState + "3" + kStatefulLine),
       {remove, remove, insert}},
      {"a listing that fails: inserted", Exited(4, ""), {insert}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // mgr_ goes on using this same object, so assigning to it clears the scripts and runs of the
    // case before.
    runner_ = FakeRunner();
    trace_.clear();
    // Stops short of the chain name: the leading words are enough to select the result.
    runner_.On({kIpt, "-w", "-t", "filter", "--line-number"}, c.listing);
    ASSERT_TRUE(mgr_->EnsureEstablishedRelated("DOCKER-USER").ok());
    std::vector<Argv> want = {
        {kIpt, "-w", "-t", "filter", "--line-number", "-n", "-v", "-L", "DOCKER-USER"}};
    want.insert(want.end(), c.changes.begin(), c.changes.end());
    EXPECT_EQ(argvs(), want);
    EXPECT_EQ(runner_.calls[0].capture, Capture::kStdoutDropStderr);
    EXPECT_EQ(trace_.size(), c.changes.size());  // the listing is not traced
  }
}

TEST_F(RulesTest, AFailedStatefulDeletionIsWrappedAndNothingIsInserted) {
  runner_.On(kForwardList, Exited(0, kHead + "1" + kDockerJump + "2" + kStatefulLine));
  runner_.On({kIpt, "-w", "-D"},
             Exited(1, "iptables: Bad rule (does a matching rule exist in that chain?).\n"));
  Status s = mgr_->EnsureEstablishedRelated("FORWARD");
  ASSERT_FALSE(s.ok());
  // The prefix comes from keepRule(), which wraps deletion errors alone; the rest is the failed
  // command with its exit status and output.
  EXPECT_EQ(s.error().text(),
            "failed to delete old established/related rules: iptables -w -D FORWARD -m state "
            "--state established,related -j ACCEPT failed: exit status 1\noutput: iptables: Bad "
            "rule (does a matching rule exist in that chain?).\n");
  // The listing and the failed deletion. The insertion that was to follow is not tried, as
  // keepRule() returns at the first failure.
  EXPECT_EQ(argvs().size(), 2u);
}

// An insertion error gets no prefix, since keepRule() returns it as it is. No listing is scripted,
// so there is no rule to keep and the first change is the insertion.
TEST_F(RulesTest, StatefulInsertionErrorIsReturnedUnchanged) {
  runner_.On({kIpt, "-w", "-I"}, Exited(1, "iptables: No chain/target/match by that name.\n"));
  Status s = mgr_->EnsureEstablishedRelated("DOCKER-USER");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "iptables -w -I DOCKER-USER -m state --state established,related -j ACCEPT failed: "
            "exit status 1\noutput: iptables: No chain/target/match by that name.\n");
}

TEST_F(RulesTest, ForwardAcceptListsUntracedThenInsertsTraced) {
  // The call takes the target address before the protocol, while ForwardAcceptRule has the
  // protocol first. Both are strings, so a swap would compile.
  ASSERT_TRUE(mgr_->InsertForwardAccept("FORWARD", "172.18.0.2", "172.18.0.3", "udp", "5353", "53",
                                        "dns resolver")
                  .ok());
  EXPECT_EQ(argvs(),
            (std::vector<Argv>{
                kForwardList,
                {kIpt,         "-w",      "-I",         "FORWARD",      "-p",   "udp",     "-s",
                 "172.18.0.2", "-d",      "172.18.0.3", "--sport",      "5353", "--dport", "53",
                 "-m",         "comment", "--comment",  "dns resolver", "-j",   "ACCEPT"}}));
  // The listing keeps standard output alone for parsing; the change keeps both streams, which lets
  // iptables' own message reach an error text.
  EXPECT_EQ(runner_.calls[0].capture, Capture::kStdoutDropStderr);
  EXPECT_EQ(runner_.calls[1].capture, Capture::kStdoutAndStderr);
  // The trace joins the words with spaces and does not quote them, so the single argument "dns
  // resolver" looks like two.
  EXPECT_EQ(trace_, (std::vector<std::string>{
                        "[IPTABLES DEBUG] /usr/sbin/iptables -w -I FORWARD -p udp -s 172.18.0.2 -d "
                        "172.18.0.3 --sport 5353 --dport 53 -m comment --comment dns resolver -j "
                        "ACCEPT\n"}));
}

TEST_F(RulesTest, ForwardAcceptLeavesEmptyMatchesOut) {
  ASSERT_TRUE(
      mgr_->InsertForwardAccept("DOCKER-USER", "172.18.0.2", "", "tcp", "", "443", "web-api").ok());
  // Ends the test if a run is missing, before the indexing below could read past the end.
  ASSERT_EQ(argvs().size(), 2u);
  EXPECT_EQ(argvs()[0],
            (Argv{kIpt, "-w", "-t", "filter", "--line-number", "-n", "-v", "-L", "DOCKER-USER"}));
  // An empty value drops its flag as well: neither -d nor --sport appears.
  EXPECT_EQ(argvs()[1],
            (Argv{kIpt, "-w", "-I", "DOCKER-USER", "-p", "tcp", "-s", "172.18.0.2", "--dport",
                  "443", "-m", "comment", "--comment", "web-api", "-j", "ACCEPT"}));
}

// Rules 2 and 7 are exact copies, rule 5 a copy under another comment, and no rule is
// Docker's: the last exact copy stays where it is, the one above it goes, then the other
// comment's. Each deletion names the rule by its words, never by a number.
TEST_F(RulesTest, CopiesAreDeletedByTheirWords) {
  runner_.On(kForwardList, Exited(0, kThreeCopies));
  ASSERT_TRUE(
      mgr_->InsertForwardAccept("FORWARD", "172.18.0.2", "", "tcp", "", "443", "web-api").ok());
  // -D removes the first match, so the web-api deletion takes rule 2 and leaves rule 7. That copy
  // is enough, so there is no insertion.
  EXPECT_EQ(argvs(), (std::vector<Argv>{
                         kForwardList, concat({kIpt, "-w", "-D", "FORWARD"}, web443("web-api")),
                         concat({kIpt, "-w", "-D", "FORWARD"}, web443("old name"))}));
  EXPECT_EQ(trace_, (std::vector<std::string>{
                        "[IPTABLES DEBUG] /usr/sbin/iptables -w -D FORWARD -p tcp -s 172.18.0.2 "
                        "--dport 443 -m comment --comment web-api -j ACCEPT\n",
                        "[IPTABLES DEBUG] /usr/sbin/iptables -w -D FORWARD -p tcp -s 172.18.0.2 "
                        "--dport 443 -m comment --comment old name -j ACCEPT\n"}));
}

// clang-format off
const std::string kOldNameBelowDocker =
    "Chain FORWARD (policy DROP 0 packets, 0 bytes)\n"
    "num   pkts bytes target     prot opt in     out     source               destination         \n"
    "1        0     0 DOCKER-USER  0    --  *      *       0.0.0.0/0            0.0.0.0/0           \n"
    "2        0     0 ACCEPT     6    --  *      *       172.18.0.2           0.0.0.0/0            tcp dpt:443 /* old name */\n";
// clang-format on

// A copy under another comment stays in force until the new rule is in.
TEST_F(RulesTest, ACopyUnderAnotherCommentGoesAfterTheInsertion) {
  runner_.On(kForwardList, Exited(0, kOldNameBelowDocker));
  ASSERT_TRUE(
      mgr_->InsertForwardAccept("FORWARD", "172.18.0.2", "", "tcp", "", "443", "web-api").ok());
  // The insertion can come first because the two rules differ in their comment: -D with "old name"
  // cannot hit the new one. Copies with the same words, as in the stateful cases, need the
  // deletion first.
  EXPECT_EQ(argvs(), (std::vector<Argv>{
                         kForwardList, concat({kIpt, "-w", "-I", "FORWARD"}, web443("web-api")),
                         concat({kIpt, "-w", "-D", "FORWARD"}, web443("old name"))}));
}

TEST_F(RulesTest, AFailedDeletionStopsTheDeletions) {
  runner_.On(kForwardList, Exited(0, kThreeCopies));
  runner_.On({kIpt, "-w", "-D", "FORWARD"},
             Exited(1, "iptables: Bad rule (does a matching rule exist in that chain?).\n"));
  Status s = mgr_->InsertForwardAccept("FORWARD", "172.18.0.2", "", "tcp", "", "443", "web-api");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "failed to delete old FORWARD rules: iptables -w -D FORWARD -p tcp -s 172.18.0.2 "
            "--dport 443 -m comment --comment web-api -j ACCEPT failed: exit status 1\noutput: "
            "iptables: Bad rule (does a matching rule exist in that chain?).\n");
  // The listing and the first deletion; the one for "old name" is not reached.
  EXPECT_EQ(argvs().size(), 2u);
}

// A failed insertion deletes nothing: the older copy stays in force.
TEST_F(RulesTest, AFailedInsertionKeepsTheOlderCopies) {
  runner_.On(kForwardList, Exited(0, kOldNameBelowDocker));
  runner_.On({kIpt, "-w", "-I"}, Exited(4, "iptables: Resource temporarily unavailable.\n"));
  Status s = mgr_->InsertForwardAccept("FORWARD", "172.18.0.2", "", "tcp", "", "443", "web-api");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "iptables -w -I FORWARD -p tcp -s 172.18.0.2 --dport 443 -m comment --comment web-api "
            "-j ACCEPT failed: exit status 4\noutput: iptables: Resource temporarily "
            "unavailable.\n");
  // The listing and a single insertion attempt. keepRule() returns on its failure before it gets
  // to the deletion of "old name".
  EXPECT_EQ(argvs().size(), 2u);
}

TEST_F(RulesTest, ForwardRulesOfOtherPoliciesStay) {
  // The rules of kForwardListing are those of policies still in the file; each policy here
  // takes over (and deletes, by its comment) only the rule with its very fields.
  struct Case {
    const char* what;
    std::string source, target, proto, port;
    std::vector<std::string> deleted;  // the comments of the rules deleted
  };
  const Case cases[] = {
      {"policy A (port 80) leaves C's 8080 and the rule from 10.0.0.10",
       "10.0.0.1",
       "10.0.0.9",
       "tcp",
       "80",
       {"policy A"}},
      {"policy C (port 8080)", "10.0.0.1", "10.0.0.9", "tcp", "8080", {"policy C"}},
      {"udp leaves tcp", "10.0.0.1", "10.0.0.9", "udp", "80", {"udp tcp 80"}},
      {"from 10.0.0.10", "10.0.0.10", "10.0.0.9", "tcp", "80", {"ten"}},
      {"no destination: only the rule without one", "10.0.0.1", "", "tcp", "80", {"no target"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runner_ = FakeRunner();
    runner_.On(kForwardList, Exited(0, kForwardListing));
    // The new comment "x" differs from the comments expected in `deleted`, so the matching rule is
    // an older copy and not the wanted rule itself. That leads to an insertion and a deletion.
    ASSERT_TRUE(
        mgr_->InsertForwardAccept("FORWARD", c.source, c.target, c.proto, "", c.port, "x").ok());
    std::vector<std::string> deleted;
    // Word 2 follows the program and -w. A deletion ends in the comment, "-j" and "ACCEPT", so
    // size - 3 is the comment, "policy A" in the first case. In the listing word 2 is -t, so that
    // run is passed over.
    for (const Argv& a : argvs()) {
      if (a.size() > 4 && a[2] == "-D") deleted.push_back(a[a.size() - 3]);
    }
    EXPECT_EQ(deleted, c.deleted);
    // Run 0 is the listing, so the insertion is the first change and the older copy goes after it.
    EXPECT_EQ(argvs()[1][2], "-I");
  }
}

TEST_F(RulesTest, FailedListingDeletesNothingAndStillInserts) {
  // keepRule() treats a failed listing as an empty chain and does not report it. The insertion may
  // then add a second copy, which a later pass that can read the chain deletes.
  runner_.On(kForwardList, Exited(4, "Fatal: can't open lock file /run/xtables.lock\n"));
  ASSERT_TRUE(mgr_->InsertForwardAccept("FORWARD", "10.0.0.1", "", "tcp", "", "80", "c").ok());
  ASSERT_EQ(argvs().size(), 2u);
  EXPECT_EQ(argvs()[1][2], "-I");
}

TEST_F(RulesTest, ContainerDnatArgumentsAndTrace) {
  // The second argument, named sourceIP in the signature, is the destination to match and becomes
  // -d. The first "80" is the matched port; the second is joined to the target address in --to.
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

// kPreroutingListing holds rule 5 (tcp, dns-api) once and rules that differ from it in one
// field each: none of those is a copy.
TEST_F(RulesTest, ContainerDnatKeepsOnlyItsOwnCopy) {
  struct Case {
    const char* what;
    std::string proto, comment, target;
    bool inserts;
  };
  // DnatRule::OlderCopy() includes the target and the comment, so a change in either leaves the
  // listed rule alone and inserts another beside it. Forward accept rules differ: there a copy
  // under another comment is replaced.
  const Case cases[] = {
      {"its copy stands: nothing to do", "tcp", "dns-api", "172.18.0.5", false},
      {"udp: its own copy stands too", "udp", "dns-api", "172.18.0.5", false},
      {"another target: a rule of its own", "tcp", "dns-api", "172.18.0.6", true},
      {"a longer comment is not its copy", "tcp", "dns-api v", "172.18.0.5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runner_ = FakeRunner();
    runner_.On(kContainerList, Exited(0, kPreroutingListing));
    ASSERT_TRUE(mgr_->InsertPreroutingRuleInContainer(812, "0.0.0.0/0", c.proto, "53", c.target,
                                                      "53", c.comment)
                    .ok());
    ASSERT_EQ(argvs().size(), c.inserts ? 2u : 1u);
    if (c.inserts) {
      // Word 8 comes after the six words from nsenter to /sbin/iptables and then -t nat.
      EXPECT_EQ(argvs()[1][8], "-I");
    }
  }
}

// clang-format off
const std::string kDnatTwice =
    "Chain PREROUTING (policy ACCEPT 0 packets, 0 bytes)\n"
    "num   pkts bytes target     prot opt in     out     source               destination         \n"
    "1        0     0 DNAT       6    --  *      *       0.0.0.0/0            0.0.0.0/0            tcp dpt:53 /* dns-api */ to:172.18.0.5:53\n"
    "2        0     0 DNAT       6    --  *      *       0.0.0.0/0            0.0.0.0/0            tcp dpt:53 /* dns-api */ to:172.18.0.5:53\n";
// clang-format on

TEST_F(RulesTest, ContainerDnatFailedDeletionIsWrapped) {
  // Two equal copies and no rule of Docker's: the plan begins by deleting one of them, which gives
  // the test a deletion that can fail.
  runner_.On(kContainerList, Exited(0, kDnatTwice));
  // The script runs as far as -D. The listing has -w right after the program, so it does not match
  // and still gets its own result.
  runner_.On({"nsenter", "-t", "812", "-n", "--", "/sbin/iptables", "-t", "nat", "-D"},
             Exited(1, "iptables: Bad rule (does a matching rule exist in that chain?).\n"));
  Status s = mgr_->InsertPreroutingRuleInContainer(812, "0.0.0.0/0", "tcp", "53", "172.18.0.5",
                                                   "53", "dns-api");
  ASSERT_FALSE(s.ok());
  // Inside a container the error text leaves out the iptables arguments, unlike the text for a
  // command on the host.
  EXPECT_EQ(s.error().text(),
            "failed to delete old container PREROUTING rules: nsenter iptables failed: exit status "
            "1\noutput: iptables: Bad rule (does a matching rule exist in that chain?).\n");
  ASSERT_EQ(argvs().size(), 2u);  // the listing and the failed deletion of the first copy
  EXPECT_EQ(argvs()[1],
            (Argv{"nsenter",   "-t",      "812",     "-n",         "--",   "/sbin/iptables",
                  "-t",        "nat",     "-D",      "PREROUTING", "-d",   "0.0.0.0/0",
                  "-p",        "tcp",     "--dport", "53",         "-m",   "comment",
                  "--comment", "dns-api", "-j",      "DNAT",       "--to", "172.18.0.5:53"}));
}

TEST_F(RulesTest, ContainerGoneFailsAtTheInsertionUnwrapped) {
  // This one word matches the listing and the insertion alike, so both fail. The listing's failure
  // counts as an empty chain, and the error that comes back is the insertion's.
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
  // With an interface set, DnatRule::Spec() writes -i in place of -d.
  const Argv rule = {"-i",      "eth0",      "-p",      "tcp", "--dport", "80",   "-m",
                     "comment", "--comment", "web svc", "-j",  "DNAT",    "--to", "172.18.0.5:80"};
  // -C takes the same words as -I, so the check asks about exactly the rule that would be
  // inserted.
  Argv check = {kIpt, "-w", "-t", "nat", "-C", "PREROUTING"};
  check.insert(check.end(), rule.begin(), rule.end());
  Argv insert = {kIpt, "-w", "-t", "nat", "-I", "PREROUTING"};
  insert.insert(insert.end(), rule.begin(), rule.end());
  struct Case {
    const char* what;
    ProcessResult check;
    bool inserts;
  };
  // Status 0 alone skips the insertion. The insertion has no script here and so succeeds, even in
  // the case where the check could not start.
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
    // `check` is the argument list built above, while c.check is the result scripted for it.
    std::vector<Argv> want = {check};
    if (c.inserts) want.push_back(insert);
    EXPECT_EQ(argvs(), want);
    EXPECT_EQ(runner_.calls[0].capture, Capture::kStdoutDropStderr);
    // checkRule() goes to the runner directly and leaves no trace, so a line appears just for the
    // insertion.
    EXPECT_EQ(trace_.size(), c.inserts ? 1u : 0u);
  }
}

TEST_F(RulesTest, InterfaceDnatInsertionErrorIsReturnedUnchanged) {
  // Status 1 means absent, which sends the call on to the insertion.
  runner_.On({kIpt, "-w", "-t", "nat", "-C"}, Exited(1));
  runner_.On({kIpt, "-w", "-t", "nat", "-I"},
             Exited(2, "iptables v1.8.9 (nf_tables): unknown protocol \"tpc\" specified\n"));
  // The manager passes the misspelt protocol on as given; it is iptables that rejects it, here
  // with status 2.
  Status s = mgr_->InsertPreroutingRuleOnInterface("eth0", "tpc", "80", "172.18.0.5", "80", "w");
  ASSERT_FALSE(s.ok());
  // An interface rule involves no deletion, so no prefix is added and the text is the one run()
  // returned.
  EXPECT_EQ(s.error().text(),
            "iptables -w -t nat -I PREROUTING -i eth0 -p tpc --dport 80 -m comment --comment w -j "
            "DNAT --to 172.18.0.5:80 failed: exit status 2\noutput: iptables v1.8.9 (nf_tables): "
            "unknown protocol \"tpc\" specified\n");
}

}  // namespace
}  // namespace corvane::iptables
