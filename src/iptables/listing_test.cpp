/*
 * Pins down how listed iptables rules are read and compared, using fixed text and running no
 * program. ParseListedRule turns one line into a ListedRule, Matches holds such a rule against the
 * fields a caller asks for, and MatchingLineNumbers is tried on complete listings, yielding the
 * numbers of the rules that fit. The shared listings hold near misses, so a comparison by prefix
 * or substring would return a wrong number and fail.
 */
#include "iptables/listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iptables/listings_test.h"

namespace corvane::iptables {
namespace {

using Numbers = std::vector<std::string>;

TEST(ParseListedRuleTest, SplitsColumnsCommentAndMatches) {
  struct Case {
    const char* line;  // captured from iptables 1.8.9 -n -L
    ListedRule want;
  };
  const Case cases[] = {
      {"3    DNAT       6    --  0.0.0.0/0            0.0.0.0/0            tcp dpt:80 /* web svc "
       "*/ "
       "to:172.18.0.5:80",
       {"3",
        "DNAT",
        "6",
        "--",
        "0.0.0.0/0",
        "0.0.0.0/0",
        {"tcp", "dpt:80", "to:172.18.0.5:80"},
        "web svc"}},
      {"9    ACCEPT     17   --  10.0.0.1             10.0.0.0/24          udp spt:53 dpt:80 /* x "
       "*/",
       {"9", "ACCEPT", "17", "--", "10.0.0.1", "10.0.0.0/24", {"udp", "spt:53", "dpt:80"}, "x"}},
      {"1    ACCEPT     6    --  0.0.0.0/0            0.0.0.0/0            /* a  b */",
       {"1", "ACCEPT", "6", "--", "0.0.0.0/0", "0.0.0.0/0", {}, "a  b"}},
      {"2    ACCEPT     6    --  0.0.0.0/0            0.0.0.0/0            /* quote \" and */ x */",
       {"2", "ACCEPT", "6", "--", "0.0.0.0/0", "0.0.0.0/0", {}, "quote \" and */ x"}},
      {"2    DNAT       6    --  0.0.0.0/0            0.0.0.0/0            tcp dpt:80 /* a */ b */ "
       "to:172.18.0.5:80",
       {"2",
        "DNAT",
        "6",
        "--",
        "0.0.0.0/0",
        "0.0.0.0/0",
        {"tcp", "dpt:80", "to:172.18.0.5:80"},
        "a */ b"}},
      {"1    DNAT       6    --  0.0.0.0/0            0.0.0.0/0            tcp dpt:53 /*  */ "
       "to:172.18.0.5:53",
       {"1",
        "DNAT",
        "6",
        "--",
        "0.0.0.0/0",
        "0.0.0.0/0",
        {"tcp", "dpt:53", "to:172.18.0.5:53"},
        ""}},
      {"3               6    --  0.0.0.0/0            0.0.0.0/0            /* notarget */",
       {"3", "", "6", "--", "0.0.0.0/0", "0.0.0.0/0", {}, "notarget"}},
      {"4    ACCEPT     0    --  0.0.0.0/0            0.0.0.0/0            ctstate "
       "RELATED,ESTABLISHED",
       {"4",
        "ACCEPT",
        "0",
        "--",
        "0.0.0.0/0",
        "0.0.0.0/0",
        {"ctstate", "RELATED,ESTABLISHED"},
        std::nullopt}},
      {"6    ACCEPT     6    --  0.0.0.0/0            0.0.0.0/0            tcp spts:1000:2000 "
       "dpt:80 "
       "/* range */",
       {"6",
        "ACCEPT",
        "6",
        "--",
        "0.0.0.0/0",
        "0.0.0.0/0",
        {"tcp", "spts:1000:2000", "dpt:80"},
        "range"}},
      {"7    ACCEPT     6    --  0.0.0.0/0            0.0.0.0/0            tcp dpt:80 /* a\tb */",
       {"7", "ACCEPT", "6", "--", "0.0.0.0/0", "0.0.0.0/0", {"tcp", "dpt:80"}, "a\tb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<ListedRule> got = ParseListedRule(c.line);
    // Stops the test here when the line is refused, since the checks below dereference the result.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->num, c.want.num);
    EXPECT_EQ(got->target, c.want.target);
    EXPECT_EQ(got->prot, c.want.prot);
    EXPECT_EQ(got->opt, c.want.opt);
    EXPECT_EQ(got->source, c.want.source);
    EXPECT_EQ(got->destination, c.want.destination);
    EXPECT_EQ(got->matches, c.want.matches);
    EXPECT_EQ(got->comment, c.want.comment);
  }
}

TEST(ParseListedRuleTest, HeadersAndBlankLinesAreNoRules) {
  // The column header has six words, as many as a bare rule has columns, so counting words cannot
  // tell the two apart. A lone number such as "12" is no rule either.
  for (const char* line : {"Chain FORWARD (policy ACCEPT)",
                           "num  target     prot opt source               destination         ",
                           "Chain DOCKER-USER (1 references)", "", "   ", "12"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseListedRule(line).has_value());
  }
}

// What the forward accept operation compares: protocol, then each address and port given.
RuleFields forward(const std::string& proto, const std::string& source,
                   const std::string& destination, const std::string& dport) {
  RuleFields f;
  f.proto = proto;
  // An empty argument leaves the field unset, and an unset field is not compared. Setting it to an
  // empty string would be a different request: an empty port asks for a rule that shows no port.
  if (!source.empty()) f.source = source;
  if (!destination.empty()) f.destination = destination;
  if (!dport.empty()) f.destinationPort = dport;
  return f;
}

TEST(MatchingLineNumbersTest, ForwardRulesAreComparedFieldByFieldWhole) {
  struct Case {
    const char* what;
    RuleFields want;
    Numbers lines;
  };
  const Case cases[] = {
      {"policy A, port 80: not C's 8080, not 10.0.0.10, not udp",
       forward("tcp", "10.0.0.1", "10.0.0.9", "80"),
       {"4"}},
      {"policy C, port 8080", forward("tcp", "10.0.0.1", "10.0.0.9", "8080"), {"3"}},
      {"from 10.0.0.10", forward("tcp", "10.0.0.10", "10.0.0.9", "80"), {"5"}},
      {"udp", forward("udp", "10.0.0.1", "10.0.0.9", "80"), {"2"}},
      {"protocol by number, address as /32",
       forward("6", "10.0.0.1/32", "10.0.0.9/32", "80"),
       {"4"}},
      {"protocol in capitals, port as a range of one",
       forward("TCP", "10.0.0.1", "10.0.0.9", "80:80"),
       {"4"}},
      {"an empty destination is not compared", forward("tcp", "10.0.0.1", "", "80"), {"1", "4"}},
      {"any address", forward("tcp", "", "0.0.0.0/0", "80"), {"1"}},
      {"port 0 matches no rule here", forward("tcp", "10.0.0.1", "10.0.0.9", "0"), {}},
      {"all protocols", forward("all", "", "", ""), {"6"}},
  };
  // The same requests must give the same numbers whether the protocol column reads "6" or "tcp".
  for (const auto& [name, listing] :
       {std::pair{"by number", kForwardListing}, std::pair{"by name", kForwardListingByName}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      EXPECT_EQ(MatchingLineNumbers(listing, c.want), c.lines);
    }
  }
}

RuleFields dnat(const std::string& proto, const std::string& dport, const std::string& to,
                const std::string& comment) {
  RuleFields f;
  f.target = "DNAT";
  f.proto = proto;
  f.destinationPort = dport;
  f.toDestination = to;
  // Set even when empty, unlike the fields in forward(), so that an empty comment is compared and
  // finds rule 1 alone.
  f.comment = comment;
  return f;
}

TEST(MatchingLineNumbersTest, DnatRulesCompareProtocolPortTargetAndWholeComment) {
  struct Case {
    const char* what;
    RuleFields want;
    Numbers lines;
  };
  const Case cases[] = {
      {"tcp: not udp, not a longer comment, not 172.18.0.50, not the empty comment",
       dnat("tcp", "53", "172.18.0.5:53", "dns-api"),
       {"5"}},
      {"udp beside tcp", dnat("udp", "53", "172.18.0.5:53", "dns-api"), {"4"}},
      {"comment with a space", dnat("tcp", "53", "172.18.0.5:53", "dns-api v2"), {"3"}},
      {"the empty comment is a comment of its own", dnat("tcp", "53", "172.18.0.5:53", ""), {"1"}},
      {"comment dns is not a prefix match", dnat("tcp", "53", "172.18.0.50:53", "dns"), {"2"}},
      {"port 5 is not port 53", dnat("tcp", "5", "172.18.0.5:53", "dns-api"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MatchingLineNumbers(kPreroutingListing, c.want), c.lines);
  }
  // These fields fit rule 5 except for the target, which shows that the target is compared as
  // well.
  RuleFields accept = dnat("tcp", "53", "172.18.0.5:53", "dns-api");
  accept.target = "ACCEPT";
  EXPECT_EQ(MatchingLineNumbers(kPreroutingListing, accept), Numbers{});
}

TEST(MatchesTest, AddressesPortsAndProtocolsAreComparedAsIptablesPrintsThem) {
  // The line given has to be a rule, because the parse result is dereferenced unchecked.
  auto rule = [](const std::string& line) { return *ParseListedRule(line); };
  ListedRule net = rule(
      "1    ACCEPT     6    --  0.0.0.0              10.0.0.0/24          tcp spts:1000:2000 "
      "dpt:0");
  RuleFields f;
  f.destination = "10.0.0.5/24";  // iptables keeps only the network
  EXPECT_TRUE(Matches(f, net));
  f.destination = "10.0.0.0/25";
  EXPECT_FALSE(Matches(f, net));
  // Clears the destination, so that the next checks compare the source alone.
  f = {};
  f.source = "0.0.0.0/32";
  EXPECT_TRUE(Matches(f, net));
  f.source = "0.0.0.0/0";
  EXPECT_FALSE(Matches(f, net));
  f = {};
  f.sourcePort = "1000:2000";
  f.destinationPort = "0";
  EXPECT_TRUE(Matches(f, net));
  // 1000 lies inside the rule's range 1000:2000, yet a range is compared as a whole and not
  // searched.
  f.sourcePort = "1000";
  EXPECT_FALSE(Matches(f, net));
  f = {};
  f.destinationPort = "";  // no port asked for: the rule must show none
  EXPECT_FALSE(Matches(f, net));
  f = {};
  f.proto = "udp";
  EXPECT_FALSE(Matches(f, net));
  ListedRule sctp = rule(
      "5    ACCEPT     132  --  0.0.0.0/0            0.0.0.0/0            sctp dpt:5 /* sctp */");
  // The rule lists protocol 132, so the name has to be resolved to its number before comparing.
  f.proto = "sctp";
  EXPECT_TRUE(Matches(f, sctp));
  f.comment = "sctp";
  EXPECT_TRUE(Matches(f, sctp));
  f.comment = "sct";
  EXPECT_FALSE(Matches(f, sctp));
}

TEST(MatchingLineNumbersTest, LinesWithoutARuleAddNothing) {
  EXPECT_EQ(MatchingLineNumbers("", RuleFields{}), Numbers{});
  // Empty fields compare nothing, so each of the six rules is returned. The two header lines and
  // the blank line at the end add no number.
  EXPECT_EQ(MatchingLineNumbers(kForwardListing + "\n", RuleFields{}),
            (Numbers{"1", "2", "3", "4", "5", "6"}));
}

}  // namespace
}  // namespace corvane::iptables
