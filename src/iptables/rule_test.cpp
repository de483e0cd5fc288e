/*
 * Feeds iptables listings and the fields from OlderCopy() to MatchingLineNumbers and compares the
 * rule numbers it returns with the expected ones. The two operator listings surround the wanted
 * rule with near misses that differ in target, interface, match or comment, so a field that
 * OlderCopy() forgot to fill would show up as an extra number. Forward accept rules are expected
 * to match under another comment too, DNAT rules under their own alone. No command is run, and the
 * tests share nothing but constant listings.
 */
#include "iptables/rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iptables/listings_test.h"

namespace corvane::iptables {
namespace {

using Numbers = std::vector<std::string>;

// clang-format off
// Captured from "iptables -w --line-number -n -v -L": rule 1 is the one the policy from
// 10.0.0.1 to 10.0.0.9 port 80 writes, rule 10 an older copy under another comment (written
// with ::ffff:10.0.0.1); the others are the operator's, each with the same protocol,
// addresses and port.
const std::string kOperatorForward =
    "Chain FORWARD (policy ACCEPT 0 packets, 0 bytes)\n"
    "num   pkts bytes target     prot opt in     out     source               destination         \n"
    "1        0     0 ACCEPT     6    --  *      *       10.0.0.1             10.0.0.9             tcp dpt:80 /* web */\n"
    "2        0     0 DROP       6    --  *      *       10.0.0.1             10.0.0.9             tcp dpt:80\n"
    "3        0     0 REJECT     6    --  *      *       10.0.0.1             10.0.0.9             tcp dpt:80 reject-with icmp-port-unreachable\n"
    "4        0     0 LOG        6    --  *      *       10.0.0.1             10.0.0.9             tcp dpt:80 LOG flags 0 level 4\n"
    "5        0     0 RETURN     6    --  *      *       10.0.0.1             10.0.0.9             tcp dpt:80\n"
    "6        0     0 ACCEPT     6    --  eth9   *       10.0.0.1             10.0.0.9             tcp dpt:80 /* web */\n"
    "7        0     0 ACCEPT     6    --  *      *       10.0.0.1             10.0.0.9             tcp dpt:80 ctstate NEW /* web */\n"
    "8        0     0 ACCEPT     6    --  *      *       10.0.0.1             10.0.0.9             tcp dpt:80\n"
    "9        0     0 ACCEPT     6    -f  *      *       10.0.0.1             10.0.0.9             tcp dpt:80 /* web */\n"
    "10       0     0 ACCEPT     6    --  *      *       10.0.0.1             10.0.0.9             tcp dpt:80 /* old name */\n"
    "11       0     0 ACCEPT     6    --  *      eth9    10.0.0.1             10.0.0.9             tcp dpt:80 /* web */\n";

// Rule 1 is the container DNAT rule for port 53, rule 2 the interface rule on eth9; the others
// add a match or have another target.
const std::string kOperatorPrerouting =
    "Chain PREROUTING (policy ACCEPT 0 packets, 0 bytes)\n"
    "num   pkts bytes target     prot opt in     out     source               destination         \n"
    "1        0     0 DNAT       6    --  *      *       0.0.0.0/0            0.0.0.0/0            tcp dpt:53 /* dns */ to:172.18.0.5:53\n"
    "2        0     0 DNAT       6    --  eth9   *       0.0.0.0/0            0.0.0.0/0            tcp dpt:53 /* dns */ to:172.18.0.5:53\n"
    "3        0     0 DNAT       6    --  *      *       0.0.0.0/0            10.0.0.9             tcp dpt:53 /* dns */ to:172.18.0.5:53\n"
    "4        0     0 DNAT       6    --  *      *       0.0.0.0/0            0.0.0.0/0            tcp dpt:53 ctstate NEW /* dns */ to:172.18.0.5:53\n"
    "5        0     0 RETURN     6    --  *      *       0.0.0.0/0            0.0.0.0/0            tcp dpt:53 /* dns */\n";
// clang-format on

ForwardAcceptRule web(const std::string& source) {
  // Positional, in the order of the struct: chain, protocol, source, destination, source port,
  // destination port, comment. The empty source port asks for a rule that shows no spt word.
  return ForwardAcceptRule{"FORWARD", "tcp", source, "10.0.0.9", "", "80", "web"};
}

TEST(OlderCopyTest, ForwardAcceptTakesOnlyItsOwnRuleWhateverTheComment) {
  struct Case {
    const char* what;
    ForwardAcceptRule rule;
    Numbers lines;
  };
  // Rule 10 counts because anyComment is set, yet rule 8, which has no comment at all, does not.
  // The last case wants source port 53 while the listed rules show just dpt:80, so the result is
  // empty.
  const Case cases[] = {
      {"not DROP, REJECT, LOG, RETURN, an interface, a state, no comment or a fragment",
       web("10.0.0.1"),
       {"1", "10"}},
      {"an IPv4-mapped source is its IPv4 address", web("::ffff:10.0.0.1"), {"1", "10"}},
      {"a source port the rules lack",
       {"FORWARD", "tcp", "10.0.0.1", "10.0.0.9", "53", "80", "web"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MatchingLineNumbers(kOperatorForward, c.rule.OlderCopy()), c.lines);
  }
}

TEST(OlderCopyTest, ForwardAcceptInTheCapturedChainOfPolicies) {
  struct Case {
    const char* what;
    ForwardAcceptRule rule;
    Numbers lines;
  };
  const Case cases[] = {
      {"policy A", {"FORWARD", "tcp", "10.0.0.1", "10.0.0.9", "", "80", "a"}, {"4"}},
      {"policy C", {"FORWARD", "tcp", "10.0.0.1", "10.0.0.9", "", "8080", "c"}, {"3"}},
      {"no destination", {"FORWARD", "tcp", "10.0.0.1", "", "", "80", "x"}, {"1"}},
      {"udp", {"FORWARD", "udp", "10.0.0.1", "10.0.0.9", "", "80", "x"}, {"2"}},
  };
  // The same numbers must come out of both listings, so the way a listing writes its values must
  // not affect the match.
  for (const auto& [name, listing] :
       {std::pair{"by number", kForwardListing}, std::pair{"by name", kForwardListingByName}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      EXPECT_EQ(MatchingLineNumbers(listing, c.rule.OlderCopy()), c.lines);
    }
  }
}

TEST(OlderCopyTest, AListingWithoutInterfacesShowsNoCopy) {
  // Without "-v" an "-i eth9" rule looks like ours, so nothing there counts.
  const std::string plain =
      "Chain FORWARD (policy ACCEPT)\n"
      "num  target     prot opt source               destination         \n"
      "1    ACCEPT     6    --  10.0.0.1             10.0.0.9             tcp dpt:80 /* web */\n";
  EXPECT_EQ(MatchingLineNumbers(plain, web("10.0.0.1").OlderCopy()), Numbers{});
}

// Unlike a forward accept rule's, the comment counts here: OlderCopy() copies it and does not set
// anyComment.
TEST(OlderCopyTest, DnatTakesOnlyItsOwnRule) {
  const DnatRule container{"", "0.0.0.0/0", "tcp", "53", "172.18.0.5", "53", "dns"};
  EXPECT_EQ(MatchingLineNumbers(kOperatorPrerouting, container.OlderCopy()), Numbers{"1"});
  // With an interface set, OlderCopy() leaves the destination out of the fields, so the empty
  // string here is not compared.
  const DnatRule onEth9{"eth9", "", "tcp", "53", "172.18.0.5", "53", "dns"};
  EXPECT_EQ(MatchingLineNumbers(kOperatorPrerouting, onEth9.OlderCopy()), Numbers{"2"});
  DnatRule otherComment = container;
  otherComment.comment = "dns2";
  EXPECT_EQ(MatchingLineNumbers(kOperatorPrerouting, otherComment.OlderCopy()), Numbers{});
}

}  // namespace
}  // namespace corvane::iptables
