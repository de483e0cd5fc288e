/*
 * Pins down, with tables of inputs and exact message texts, which values the validators accept for
 * iptables rules and networks. The single-value checks come first: std::nullopt means usable and a
 * string is the reason for refusal, while RuleAddress yields a Result with the rewritten address
 * or an error. Whole policies, networks and address entries follow, and their findings are Problem
 * values with a key, a value and a reason. The policy cases spoil one or two fields of a usable
 * policy, so what is reported comes from the change alone.
 */
#include "validate/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::validate {
namespace {

using namespace std::string_literals;

// Text beyond ASCII passes, but not the C1 controls: \xc3\xa9 is taken, while \xc2\x85, the UTF-8
// form of U+0085, is refused.
TEST(CommentProblemTest, RefusesControlsAndTooLongText) {
  struct Case {
    const char* what;
    // Carries its own length, which the NUL case needs: the s suffix keeps all three bytes of
    // "x\0y", where a plain literal would be cut to "x" and leave nothing to refuse.
    std::string comment;
    std::optional<std::string> problem;
  } cases[] = {
      {"plain", "postgres", std::nullopt},
      {"spaces and quotes", "web \"db\" 'x'", std::nullopt},
      {"UTF-8 text", "caf\xc3\xa9", std::nullopt},
      {"empty", "", std::nullopt},
      {"exactly 256 bytes", std::string(256, 'a'), std::nullopt},
      {"a newline", "x\n-A FORWARD -j DROP", "a rule comment cannot hold a control character"},
      {"a carriage return", "x\ry", "a rule comment cannot hold a control character"},
      {"a tab", "x\ty", "a rule comment cannot hold a control character"},
      {"a NUL", "x\0y"s, "a rule comment cannot hold a control character"},
      {"DEL", "x\x7fy", "a rule comment cannot hold a control character"},
      {"a C1 control (NEL)", "x\xc2\x85y", "a rule comment cannot hold a control character"},
      {"257 bytes", std::string(257, 'a'), "a rule comment holds at most 256 bytes, this one 257"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CommentProblem(c.comment), c.problem);
  }
}

// Linux stores an interface name in 16 bytes with the closing NUL, hence the limit of 15. Quotes
// and a leading "-" are refused on top of that, though Linux itself would take them.
TEST(InterfaceNameProblemTest, FollowsLinuxRules) {
  struct Case {
    std::string name;
    // Two rows have two faults each and fix which one is told: "-o eth0" is refused for its "-",
    // not its space, and the "lo" row for the quote, which comes before the space.
    std::optional<std::string> problem;
  } cases[] = {
      {"eth0", std::nullopt},
      {"br-0123456789ab", std::nullopt},  // 15 bytes
      {"veth+", std::nullopt},            // iptables' wildcard
      {"a#b", std::nullopt},              // iptables-restore quotes it; Linux takes it
      {"", "an interface name cannot be empty"},
      {"br-0123456789abc", "an interface name holds at most 15 bytes, this one 16"},
      {".", "not an interface name"},
      {"..", "not an interface name"},
      {"-o eth0", "an interface name cannot begin with \"-\""},
      {"lo\" -j ACCEPT", "an interface name cannot hold \"\\\"\""},
      {"a/b", "an interface name cannot hold \"/\""},
      {"a:1", "an interface name cannot hold \":\""},
      {"a b", "an interface name cannot hold \" \""},
      {"a'b", "an interface name cannot hold \"'\""},
      {"a\tb", "an interface name cannot hold white space or a control character"},
      {"a\nb", "an interface name cannot hold white space or a control character"},
      {"+",
       "\"+\" alone stands for every interface; name the host interface, or the start of its "
       "name followed by \"+\""},
      {"++", std::nullopt},  // interfaces whose name begins with "+"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InterfaceNameProblem(c.name), c.problem);
  }
}

TEST(PortProblemTest, TakesZeroTo65535) {
  for (int64_t port : {0L, 1L, 80L, 65535L}) {
    EXPECT_EQ(PortProblem(port), std::nullopt) << port;
  }
  // The check must work on all 64 bits: cut to 16, 65536 would turn into 0 and 70000 into 4464,
  // both in range. The L suffixes give the list one element type, to match INT64_MIN and INT64_MAX
  // where int64_t is long.
  for (int64_t port : {-1L, 65536L, 70000L, INT64_MIN, INT64_MAX}) {
    EXPECT_EQ(PortProblem(port), "not a port (0 to 65535)") << port;
  }
}

// An empty protocol passes; otherwise the match is exact, so "TCP", "tcp " with its trailing space
// and "6", the number of TCP, are refused.
TEST(ProtoProblemTest, TakesTheProtocolsWithPortsInLowerCase) {
  for (const char* proto : {"", "tcp", "udp", "sctp", "dccp"}) {
    EXPECT_EQ(ProtoProblem(proto), std::nullopt) << proto;
  }
  for (const char* proto : {"tpc", "TCP", "udplite", "icmp", "all", "6", "tcp ", "-j"}) {
    EXPECT_EQ(ProtoProblem(proto),
              "not a protocol with ports (tcp, udp, sctp, dccp), written in lower case")
        << proto;
  }
}

TEST(RuleAddressTest, GivesTheFormThatListingsShow) {
  struct Case {
    std::string ip;
    std::string address;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},       {"::ffff:10.0.0.1", "10.0.0.1"},
      {"::ffff:a00:1", "10.0.0.1"},   {"10.78.0.7/16", "10.78.0.0/16"},
      {"10.1.2.0/24", "10.1.2.0/24"}, {"10.1.2.3/32", "10.1.2.3"},
      {"0.0.0.0/0", "0.0.0.0/0"},     {"10.1.2.0", "10.1.2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    Result<std::string> a = RuleAddress(c.ip);
    ASSERT_TRUE(a.ok()) << a.error().text();
    EXPECT_EQ(a.value(), c.address);
  }
}

// Looser parsers give some of these spellings a meaning: inet_aton reads both 10.1 and 0x0a000001
// as 10.0.0.1. IPv6 gets messages of its own, although the mapped ::ffff: form is accepted by the
// test above.
TEST(RuleAddressTest, RefusesWhatIptablesWouldResolveSplitOrConvert) {
  struct Case {
    std::string ip;
    std::string error;
  } cases[] = {
      {"localhost", "not an IPv4 address in dotted decimal, nor an IPv4 block"},
      {"10.0.0.1,10.0.0.2", "not an IPv4 address in dotted decimal, nor an IPv4 block"},
      {"0x0a000001", "not an IPv4 address in dotted decimal, nor an IPv4 block"},
      {"10.0.0.01", "not an IPv4 address in dotted decimal, nor an IPv4 block"},
      {"10.1", "not an IPv4 address in dotted decimal, nor an IPv4 block"},
      {" 10.0.0.1", "not an IPv4 address in dotted decimal, nor an IPv4 block"},
      {"", "no address given"},
      {"2001:db8::1", "an IPv6 address; the rules are IPv4 only"},
      {"2001:db8::/64", "an IPv6 block; the rules are IPv4 only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    Result<std::string> a = RuleAddress(c.ip);
    ASSERT_FALSE(a.ok()) << a.value();
    EXPECT_EQ(a.error().text(), c.error);
  }
  Result<std::string> wide = RuleAddress("10.0.0.0/33");
  ASSERT_FALSE(wide.ok());
  // With position 0, rfind can match only at the very start, so a result of 0 means "begins with";
  // the text after the colon is left open.
  EXPECT_EQ(wide.error().text().rfind("not an IPv4 block: ", 0), 0u) << wide.error().text();
}

TEST(IsBlockTest, OnlyAPrefixIsABlock) {
  EXPECT_TRUE(IsBlock("10.78.0.0/16"));
  EXPECT_FALSE(IsBlock("10.78.0.7"));
}

// From without Nat makes this a forward policy. Each call builds a new object, so a case can spoil
// its own without touching another's.
config::PolicyConfig forward() {
  config::PolicyConfig p;
  p.ServiceName = "postgres";
  p.From = "web-1";
  p.To = "db-1";
  p.Port = 5432;
  return p;
}

config::PolicyConfig dnat() {
  config::PolicyConfig p;
  p.ServiceName = "dns";
  p.Nat = "dnat";
  p.Selector = "web";
  p.To = "10.0.0.53";
  p.Port = 53;
  p.Proto = "udp";
  p.Iface = "eth0";
  return p;
}

TEST(CheckPolicyTest, UsablePoliciesHaveNoProblem) {
  EXPECT_TRUE(CheckPolicy(forward()).empty());
  EXPECT_TRUE(CheckPolicy(dnat()).empty());
}

TEST(CheckPolicyTest, NamesEachUnusableValue) {
  struct Case {
    const char* what;
    config::PolicyConfig policy;
    std::vector<std::string> problems;  // Text() of each
  } cases[] = {
      {"port -1",
       [] {
         auto p = forward();
         p.Port = -1;
         return p;
       }(),
       {"port \"-1\": not a port (0 to 65535)"}},
      {"port 70000",
       [] {
         auto p = dnat();
         p.Port = 70000;
         return p;
       }(),
       {"port \"70000\": not a port (0 to 65535)"}},
      {"proto tpc",
       [] {
         auto p = forward();
         p.Proto = "tpc";
         return p;
       }(),
       {"proto \"tpc\": not a protocol with ports (tcp, udp, sctp, dccp), written in "
        "lower case"}},
      {"a newline in the service",
       [] {
         // The service name becomes part of the rule comment, yet the problem is told under the
         // field's own key. Text() writes the newline as a backslash and an n, which keeps the
         // message on one line.
         auto p = forward();
         p.ServiceName = "x\n-A FORWARD -j DROP";
         return p;
       }(),
       {"service_name \"x\\n-A FORWARD -j DROP\": part of the rule comment, which cannot hold a "
        "control character"}},
      {"a newline in the name",
       [] {
         auto p = dnat();
         p.Name = "a\rb";
         return p;
       }(),
       {"name \"a\\rb\": part of the rule comment, which cannot hold a control character"}},
      {"a long comment",
       [] {
         // Name and ServiceName are joined by "-" into the rule comment, so the limit applies to
         // the whole: 200 + 1 + 56 = 257 bytes, one too many. Neither field is too long by itself,
         // hence the key "comment".
         auto p = forward();
         p.Name = std::string(200, 'n');
         p.ServiceName = std::string(56, 's');
         return p;
       }(),
       {"comment \"" + std::string(200, 'n') + "-" + std::string(56, 's') +
        "\": a rule comment holds at most 256 bytes, this one 257"}},
      {"an option for an iface",
       [] {
         auto p = dnat();
         p.Iface = "-o eth0";
         return p;
       }(),
       {"iface \"-o eth0\": an interface name cannot begin with \"-\""}},
      {"a quote in the iface",
       [] {
         auto p = dnat();
         p.Iface = "lo\" -j ACCEPT";
         return p;
       }(),
       {"iface \"lo\\\" -j ACCEPT\": an interface name cannot hold \"\\\"\""}},
      {"every interface as the iface",
       [] {
         auto p = dnat();
         p.Iface = "+";
         return p;
       }(),
       {"iface \"+\": \"+\" alone stands for every interface; name the host interface, or the "
        "start of its name followed by \"+\""}},
      {"from 0.0.0.0",
       [] {
         auto p = forward();
         p.From = "0.0.0.0";
         return p;
       }(),
       {"from \"0.0.0.0\": 0.0.0.0 would stand for the block 0.0.0.0/24, which sends nothing; "
        "name the hosts or blocks to admit"}},
      {"from ::ffff:0.0.0.0",
       [] {
         // The mapped spelling of the same address is caught too, while the message quotes the
         // value as the policy wrote it.
         auto p = forward();
         p.From = "::ffff:0.0.0.0";
         return p;
       }(),
       {"from \"::ffff:0.0.0.0\": 0.0.0.0 would stand for the block 0.0.0.0/24, which sends "
        "nothing; name the hosts or blocks to admit"}},
      {"two at once",
       [] {
         auto p = forward();
         p.Port = 65536;
         p.Proto = "TCP";
         return p;
       }(),
       {"port \"65536\": not a port (0 to 65535)",
        "proto \"TCP\": not a protocol with ports (tcp, udp, sctp, dccp), written in "
        "lower case"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> texts;
    for (const Problem& p : CheckPolicy(c.policy)) texts.push_back(p.Text());
    // Whole vectors are compared, so an extra problem, a missing one or another order fails the
    // row.
    EXPECT_EQ(texts, c.problems);
  }
}

TEST(CheckPolicyTest, LeavesAloneWhatPlacesNoRule) {
  config::PolicyConfig unhandled = forward();
  // Clearing From is what exempts this policy: with From set, port -1 is a problem in the table
  // above.
  unhandled.From.clear();
  unhandled.Port = -1;
  EXPECT_TRUE(CheckPolicy(unhandled).empty()) << "neither from nor nat";
  config::PolicyConfig snat = dnat();
  // A dnat policy with port 70000 is refused above, so the exemption hangs on this value.
  snat.Nat = "snat";
  snat.Port = 70000;
  EXPECT_TRUE(CheckPolicy(snat).empty()) << "a nat other than dnat";
  config::PolicyConfig withIface = forward();
  withIface.Iface = "-o eth0";
  EXPECT_TRUE(CheckPolicy(withIface).empty()) << "a forward policy does not use iface";
}

TEST(CheckNetworkTest, NamesABadSubnetAndGateway) {
  EXPECT_TRUE(CheckNetwork({"front", "10.1.0.0/16", "10.1.0.1"}).empty());
  EXPECT_TRUE(CheckNetwork({"front", "10.1.0.0/16", ""}).empty());
  // A subnet that cannot be parsed does not end the check: the gateway is still tested for being
  // an address, and its problem comes second.
  std::vector<Problem> problems = CheckNetwork({"front", "10.1.0.0/33", "gw"});
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].key, "subnet");
  EXPECT_EQ(problems[0].value, "10.1.0.0/33");
  EXPECT_EQ(problems[0].reason.rfind("failed to parse subnet 10.1.0.0/33: ", 0), 0u)
      << problems[0].reason;
  EXPECT_EQ(problems[1], (Problem{"gateway", "gw", "not an IP address"}));
}

TEST(CheckNetworkTest, NamesAGatewayOutsideItsSubnet) {
  struct Case {
    config::NetworkConfig network;
    std::vector<Problem> problems;
  } cases[] = {
      {{"n", "10.1.0.0/16", "10.1.255.254"}, {}},
      {{"n", "10.1.0.7/16", "10.1.0.1"}, {}},
      {{"n", "10.1.0.0/16", "10.2.0.1"},
       {{"gateway", "10.2.0.1", "outside the subnet 10.1.0.0/16"}}},
      {{"n", "10.1.0.0/24", "10.1.1.1"},
       {{"gateway", "10.1.1.1", "outside the subnet 10.1.0.0/24"}}},
      {{"n", "10.1.0.0/24", "2001:db8::1"},
       {{"gateway", "2001:db8::1", "outside the subnet 10.1.0.0/24"}}},
      {{"n", "2001:db8::/64", "2001:db8::1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network.Subnet + " " + c.network.Gateway);
    EXPECT_EQ(CheckNetwork(c.network), c.problems);
  }
}

// Blocks are accepted as well as single addresses, and the reason is the text that RuleAddress
// gives for the same input.
TEST(CheckAddressEntryTest, NamesAnIpThatNoRuleMayCarry) {
  EXPECT_EQ(CheckAddressEntry({"10.0.0.1", "web-1", "", ""}), std::nullopt);
  EXPECT_EQ(CheckAddressEntry({"10.0.0.0/16", "web-1", "", ""}), std::nullopt);
  EXPECT_EQ(
      CheckAddressEntry({"localhost", "web-1", "", ""}),
      (Problem{"ip", "localhost", "not an IPv4 address in dotted decimal, nor an IPv4 block"}));
}

}  // namespace
}  // namespace corvane::validate
