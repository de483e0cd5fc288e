/*
 * Checks the exact iptables-restore text that OwnChainTransaction and RemovalTransaction build,
 * comparing whole strings, so the order of the lines counts as much as their content. Each test
 * pairs a plan of rules with a state made of the own chain's listing and the parent's, and an
 * empty result means that nothing is to be written. No iptables program is run. The listings below
 * are shared by the tests and differ in the points the builders decide on: where the jump stands,
 * what the own chain holds, and whether a raw drop is present.
 */
#include "iptables/own_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iptables/listings_test.h"

namespace corvane::iptables {
namespace {

// The "FORWARD" given here never reaches the own chain's lines: SpecOf yields only the words after
// the chain, and appendLine puts the chain's name in front. The same rule can so be written as "-A
// CORVANE-FORWARD ..." and deleted as "-D FORWARD ...".
ForwardAcceptRule forward(std::string source, std::string destination, std::string port,
                          std::string comment) {
  return ForwardAcceptRule{"FORWARD", "tcp",           std::move(source), std::move(destination),
                           "",        std::move(port), std::move(comment)};
}

// clang-format off
const std::string kHeader =
    "num   pkts bytes target     prot opt in     out     source               destination         \n";
// The jump is bare (no match, no comment, any address and interface), as IsJumpTo demands, and it
// is rule 1. One jump in front makes jumpFirst true, so no "-D" or "-I" line for it is written.
const std::string kForwardWithJump =
    "Chain FORWARD (policy DROP 0 packets, 0 bytes)\n" + kHeader +
    "1        0     0 CORVANE-FORWARD  0    --  *      *       0.0.0.0/0            0.0.0.0/0           \n"
    "2        0     0 DOCKER-USER  0    --  *      *       0.0.0.0/0            0.0.0.0/0           \n";
// The same two jumps swapped: the count is still 1, but the front rule leads to DOCKER-USER, so
// jumpFirst is false.
const std::string kForwardJumpSecond =
    "Chain FORWARD (policy DROP 0 packets, 0 bytes)\n" + kHeader +
    "1        0     0 DOCKER-USER  0    --  *      *       0.0.0.0/0            0.0.0.0/0           \n"
    "2        0     0 CORVANE-FORWARD  0    --  *      *       0.0.0.0/0            0.0.0.0/0           \n";
// Listing form differs from the spec's words (protocol 6 for tcp, RELATED,ESTABLISHED for
// established,related), which is why holdsExactly compares fields through ExactOf and Matches, not
// text.
const std::string kOwnHoldsPlan =
    "Chain CORVANE-FORWARD (1 references)\n" + kHeader +
    "1        0     0 ACCEPT     0    --  *      *       0.0.0.0/0            0.0.0.0/0            state RELATED,ESTABLISHED\n"
    "2        0     0 ACCEPT     6    --  *      *       10.0.0.1             10.0.0.9             tcp dpt:80 /* web */\n";
// A chain that exists without rules, as opposed to std::nullopt, which stands for no chain at all.
const std::string kOwnEmpty = "Chain CORVANE-FORWARD (1 references)\n" + kHeader;
// The one rule here is what holdsRawDrop looks for; with kRawWithout the raw plan is treated as
// empty.
const std::string kRawWithDrop =
    "Chain PREROUTING (policy ACCEPT 0 packets, 0 bytes)\n" + kHeader +
    "1        0     0 DROP       0    --  !br-3f2a9c1d5e6b *       0.0.0.0/0            172.18.0.2          \n";
const std::string kRawWithout = "Chain PREROUTING (policy ACCEPT 0 packets, 0 bytes)\n" + kHeader;
// clang-format on

OwnChain forwardChain(std::vector<RuleStep> rules) {
  // partRules keeps its default of 10000, so partCount gives 0 for these short plans and the rules
  // go straight into the chain, with no "-1", "-2" parts.
  return OwnChain{0, "filter", "FORWARD", kOwnForwardChain, std::move(rules)};
}

TEST(OwnChainTransactionTest, WritesTheChainWholeWithItsJumpFirst) {
  struct Case {
    const char* name;
    OwnChainState state;
    std::string want;
  };
  const std::string body =
      "*filter\n"
      ":CORVANE-FORWARD - [0:0]\n"
      "-A CORVANE-FORWARD -m state --state established,related -j ACCEPT\n"
      "-A CORVANE-FORWARD -p tcp -s 10.0.0.1 -d 10.0.0.9 --dport 80 -m comment --comment web "
      "-j ACCEPT\n";
  // In the last case the rules already match, yet the whole body is written again, since the early
  // return needs both matching rules and a leading jump. "-D" must precede "-I": a deletion by
  // spec takes the first match, which would otherwise be the jump just inserted.
  const std::vector<Case> cases = {
      {"converged: nothing written", {kOwnHoldsPlan, kForwardWithJump}, ""},
      {"no chain and no jump yet",
       {std::nullopt, kForwardListing},
       body + "-I FORWARD -j CORVANE-FORWARD\nCOMMIT\n"},
      {"a rule missing: the chain rewritten, the jump left alone",
       {kOwnEmpty, kForwardWithJump},
       body + "COMMIT\n"},
      {"Docker moved its jump above ours: ours goes back on top",
       {kOwnHoldsPlan, kForwardJumpSecond},
       body + "-D FORWARD -j CORVANE-FORWARD\n-I FORWARD -j CORVANE-FORWARD\nCOMMIT\n"},
  };
  // The stateful rule once, first; the accept rule twice in the plan, once in the chain.
  OwnChain chain =
      forwardChain({StatefulRule{"FORWARD"}, forward("10.0.0.1", "10.0.0.9", "80", "web"),
                    StatefulRule{"FORWARD"}, forward("10.0.0.1", "10.0.0.9", "80", "web")});
  for (const Case& c : cases) {
    Result<std::string> text = OwnChainTransaction(chain, c.state);
    // ASSERT ends the test here, so value() is never read from an error; the EXPECT below lets the
    // remaining cases run.
    ASSERT_TRUE(text.ok()) << c.name << ": " << text.error().text();
    EXPECT_EQ(text.value(), c.want) << c.name;
  }
}

TEST(OwnChainTransactionTest, ARuleThatLeftThePlanGoesWithTheRewrite) {
  // The chain holds the stateful rule and web's rule; the plan now has another port.
  OwnChain chain =
      forwardChain({StatefulRule{"FORWARD"}, forward("10.0.0.1", "10.0.0.9", "81", "web")});
  // Both sides have two rules, so the sizes agree and it is the second rule's port, 80 against 81,
  // that forces the rewrite.
  Result<std::string> text = OwnChainTransaction(chain, {kOwnHoldsPlan, kForwardWithJump});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(),
            "*filter\n"
            ":CORVANE-FORWARD - [0:0]\n"
            "-A CORVANE-FORWARD -m state --state established,related -j ACCEPT\n"
            "-A CORVANE-FORWARD -p tcp -s 10.0.0.1 -d 10.0.0.9 --dport 81 -m comment --comment "
            "web -j ACCEPT\n"
            "COMMIT\n");

  // No policy left: the chain is emptied and its jump kept; once empty, nothing is written.
  OwnChain none = forwardChain({});
  // The jump counts as something of ours, so the empty plan does not return early; two listed
  // rules against none wanted then lead to the flush by the ":" line.
  EXPECT_EQ(OwnChainTransaction(none, {kOwnHoldsPlan, kForwardWithJump}).value(),
            "*filter\n:CORVANE-FORWARD - [0:0]\nCOMMIT\n");
  EXPECT_EQ(OwnChainTransaction(none, {kOwnEmpty, kForwardWithJump}).value(), "");
  // With no chain, no jump and no rules wanted, no chain is created.
  EXPECT_EQ(OwnChainTransaction(none, {std::nullopt, kForwardListing}).value(), "");
}

TEST(OwnChainTransactionTest, DeletesTheExactCopiesLeftInTheSharedChain) {
  // kForwardListing holds "policy A" (10.0.0.1 -> 10.0.0.9 tcp 80) and "policy C" (the same
  // addresses, 8080); "ten" differs by its source. Only the exact copies go, each once.
  OwnChain chain = forwardChain({forward("10.0.0.1", "10.0.0.9", "8080", "policy C"),
                                 forward("10.0.0.1", "10.0.0.9", "80", "policy A"),
                                 forward("10.0.0.1", "10.0.0.9", "80", "other comment")});
  // The "-D" lines follow the plan's order, 8080 before 80, not the parent's. All three rules
  // share one lookup key, which has no port or comment in it, so Matches is what keeps "other
  // comment" from deleting policy A's rule again.
  Result<std::string> text = OwnChainTransaction(chain, {std::nullopt, kForwardListing});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(),
            "*filter\n"
            ":CORVANE-FORWARD - [0:0]\n"
            "-A CORVANE-FORWARD -p tcp -s 10.0.0.1 -d 10.0.0.9 --dport 8080 -m comment --comment "
            "\"policy C\" -j ACCEPT\n"
            "-A CORVANE-FORWARD -p tcp -s 10.0.0.1 -d 10.0.0.9 --dport 80 -m comment --comment "
            "\"policy A\" -j ACCEPT\n"
            "-A CORVANE-FORWARD -p tcp -s 10.0.0.1 -d 10.0.0.9 --dport 80 -m comment --comment "
            "\"other comment\" -j ACCEPT\n"
            "-I FORWARD -j CORVANE-FORWARD\n"
            "-D FORWARD -p tcp -s 10.0.0.1 -d 10.0.0.9 --dport 8080 -m comment --comment \"policy "
            "C\" -j ACCEPT\n"
            "-D FORWARD -p tcp -s 10.0.0.1 -d 10.0.0.9 --dport 80 -m comment --comment \"policy "
            "A\" -j ACCEPT\n"
            "COMMIT\n");
}

TEST(OwnChainTransactionTest, RawRulesOnlyWhereDockerDrops) {
  RawAcceptRule raw{"tcp", "10.0.0.1", "172.18.0.2", "", "80", "web"};
  // Reply() gives the way back: the addresses swapped and port 80 matched as the source port.
  OwnChain chain{0, "raw", "PREROUTING", kOwnPreroutingChain, {raw, raw.Reply()}};
  EXPECT_EQ(OwnChainTransaction(chain, {std::nullopt, kRawWithout}).value(), "");
  EXPECT_EQ(OwnChainTransaction(chain, {std::nullopt, kRawWithDrop}).value(),
            "*raw\n"
            ":CORVANE-PREROUTING - [0:0]\n"
            "-A CORVANE-PREROUTING -p tcp -s 10.0.0.1 -d 172.18.0.2 --dport 80 -m comment "
            "--comment web -j ACCEPT\n"
            "-A CORVANE-PREROUTING -p tcp -s 172.18.0.2 -d 10.0.0.1 --sport 80 -m comment "
            "--comment web -j ACCEPT\n"
            "-I PREROUTING -j CORVANE-PREROUTING\n"
            "COMMIT\n");
}

TEST(RemovalTransactionTest, TakesOutTheChainItsJumpsAndTheExactCopies) {
  std::vector<std::string> removed;

  // Both jumps, the chain, and policy A's exact copy; nothing else of the parent.
  std::string twoJumps = kForwardWithJump +
                         "3        0     0 CORVANE-FORWARD  0    --  *      *       0.0.0.0/0     "
                         "       0.0.0.0/0           \n" +
                         "4        0     0 ACCEPT     6    --  *      *       10.0.0.1             "
                         "10.0.0.9             tcp dpt:80 /* policy A */\n";
  // The order of the lines matters: iptables refuses "-X" for a chain that is still jumped to or
  // still holds rules, so the jumps go first, then the flush, then the chain. The "gone" rule has
  // no copy in the parent and adds no line.
  Result<std::string> text = RemovalTransaction(
      "filter", "FORWARD", kOwnForwardChain, {kOwnHoldsPlan, twoJumps},
      {forward("10.0.0.1", "10.0.0.9", "80", "policy A"), forward("10.0.0.2", "", "80", "gone")},
      removed);
  ASSERT_TRUE(text.ok());
  const std::string copy =
      "-D FORWARD -p tcp -s 10.0.0.1 -d 10.0.0.9 --dport 80 -m comment --comment \"policy A\" -j "
      "ACCEPT";
  EXPECT_EQ(text.value(),
            "*filter\n"
            "-D FORWARD -j CORVANE-FORWARD\n"
            "-D FORWARD -j CORVANE-FORWARD\n"
            "-F CORVANE-FORWARD\n"
            "-X CORVANE-FORWARD\n" +
                copy + "\nCOMMIT\n");
  // Four entries for five commands: the flush is not reported, while each of the two jumps is.
  EXPECT_EQ(removed, (std::vector<std::string>{"-D FORWARD -j CORVANE-FORWARD",
                                               "-D FORWARD -j CORVANE-FORWARD",
                                               "-X CORVANE-FORWARD", copy}));

  // Nothing of ours: nothing to write.
  removed.clear();
  EXPECT_EQ(
      RemovalTransaction("filter", "FORWARD", kOwnForwardChain, {std::nullopt, kForwardListing},
                         {forward("10.0.0.2", "", "80", "gone")}, removed)
          .value(),
      "");
  EXPECT_TRUE(removed.empty());
}

}  // namespace
}  // namespace corvane::iptables
