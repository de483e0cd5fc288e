/*
 * Checks both what the protocol conversions return and which names they look up on the way. A fake
 * table stands in for the system's and records each name asked for, so an extra lookup fails a
 * test even when the result is right. The cases go from single words to whole listed rules, run
 * through ParseListedRule and Matches.
 */
#include "iptables/protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "iptables/listing.h"

namespace corvane::iptables {
namespace {

// A protocol table holding "gre" alone, that records every name it is asked for.
struct FakeTable {
  // In call order and with repeats, so comparing it checks the number of lookups too.
  std::vector<std::string> asked;
  ProtocolLookup lookup() {
    // The returned function keeps a pointer to this table, so the table must outlive it.
    // ProtocolNumber lowers a name before asking, which is why "GRE" is recorded as "gre".
    return [this](const std::string& name) -> std::optional<int> {
      asked.push_back(name);
      if (name == "gre") return 47;
      return std::nullopt;
    };
  }
};

TEST(ProtocolNumberTest, LooksUpOnlyNamesIptablesDoesNotPrintItself) {
  struct Case {
    std::string text;
    std::string want;
    std::vector<std::string> asked;
  } cases[] = {
      {"6", "6", {}},         {"006", "6", {}},         {"TCP", "6", {}},
      {"!udp", "!17", {}},    {"dccp", "33", {}},       {"ipv6-icmp", "58", {}},
      {"GRE", "47", {"gre"}}, {"!gre", "!47", {"gre"}}, {"nosuch", "nosuch", {"nosuch"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FakeTable table;
    EXPECT_EQ(ProtocolNumber(c.text, table.lookup()), c.want);
    EXPECT_EQ(table.asked, c.asked);
  }
}

// KnownProtocolNumber takes no lookup: "gre" stays a word here, though ProtocolNumber with the
// fake table gives 47, while "!sctp" becomes "!132" from the built-in names.
TEST(ProtocolNumberTest, AListingWordIsNeverLookedUp) {
  struct Case {
    std::string word;
    std::string want;
  } cases[] = {
      {"tcp", "6"}, {"!sctp", "!132"}, {"dpt:80", "dpt:80"}, {"ctstate", "ctstate"}, {"gre", "gre"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(KnownProtocolNumber(c.word), c.want);
  }
}

// The batch path compares every listed rule with a wanted one: the words after the
// addresses, ports and states included, must not each cost a read of the protocol table.
TEST(ProtocolNumberTest, MatchingARuleLooksUpOnlyTheProtocolColumnAndTheWantedName) {
  // The last two cases differ only in the listed protocol column: "47" is all digits and needs no
  // lookup, "gre" does, hence one name fewer in `asked`. The second case fails to match on its
  // state words and still must ask for nothing.
  struct Case {
    std::string what;
    std::string line;
    std::string proto;
    std::vector<std::string> others;
    bool matches;
    std::vector<std::string> asked;
  } cases[] = {
      {"a tcp rule with a port and a state",
       "3        0     0 ACCEPT     6    --  *      *       10.0.0.1             10.0.0.9         "
       "    tcp dpt:80 ctstate NEW /* web */",
       "tcp",
       {"ctstate", "NEW"},
       true,
       {}},
      {"the same rule with other words after the port",
       "3        0     0 ACCEPT     6    --  *      *       10.0.0.1             10.0.0.9         "
       "    tcp dpt:80 ctstate RELATED,ESTABLISHED /* web */",
       "tcp",
       {"ctstate", "NEW"},
       false,
       {}},
      {"a rule for every protocol with a state",
       "3        0     0 ACCEPT     0    --  *      *       10.0.0.1             10.0.0.9         "
       "    ctstate NEW /* web */",
       "all",
       {"ctstate", "NEW"},
       true,
       {}},
      {"a rule for a protocol iptables does not know",
       "3        0     0 ACCEPT     gre  --  *      *       10.0.0.1             10.0.0.9         "
       "    /* web */",
       "gre",
       {},
       true,
       {"gre", "gre", "gre"}},
      {"a rule by number for a protocol iptables does not know",
       "3        0     0 ACCEPT     47   --  *      *       10.0.0.1             10.0.0.9         "
       "    /* web */",
       "gre",
       {},
       true,
       {"gre", "gre"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<ListedRule> rule = ParseListedRule(c.line);
    ASSERT_TRUE(rule.has_value());
    RuleFields want;
    want.target = "ACCEPT";
    want.proto = c.proto;
    want.source = "10.0.0.1";
    want.destination = "10.0.0.9";
    // Only the tcp lines list a port, so an exact match against the others must want none.
    want.destinationPort = c.proto == "tcp" ? "80" : "";
    want.comment = "web";
    want.exact = true;
    want.otherMatches = c.others;
    FakeTable table;
    EXPECT_EQ(Matches(want, *rule, table.lookup()), c.matches);
    EXPECT_EQ(table.asked, c.asked);
  }
}

}  // namespace
}  // namespace corvane::iptables
