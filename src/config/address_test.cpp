/*
 * Drives the address and block functions with tables of text cases and compares the results with
 * expected text, flags and errors. Addresses go through ParseIPAddress and back out by String();
 * blocks go through ParseIPNetwork into String() and Contains. The loops open a SCOPED_TRACE with
 * the row's text, so that a failure names its row. In the Contains table both texts of a row must
 * parse, since the results are read there without a check.
 */
#include "config/address.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::config {
namespace {

using namespace std::string_literals;

// Several spellings lead to one printed form. In "1:0:0:2:0:0:0:3" the zero runs have lengths 2
// and 3, so the second becomes "::"; when two runs are equally long, the strict comparison in
// formatIPv6 keeps the first.
TEST(ParseIPAddressTest, TakesIPv4AndEveryIPv6Form) {
  struct Case {
    std::string text;
    bool v6;
    std::string string;  // String() of the result
  } cases[] = {
      {"10.0.0.1", false, "10.0.0.1"},
      {"0.0.0.0", false, "0.0.0.0"},
      {"255.255.255.255", false, "255.255.255.255"},
      {"::", true, "::"},
      {"::1", true, "::1"},
      {"2001:DB8::1", true, "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", true, "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", true, "2001:db8::1:0:0:1"},     // the first of two longest runs
      {"1:0:0:2:0:0:0:3", true, "1:0:0:2::3"},                 // the longest run
      {"2001:db8:0:1:1:1:1:1", true, "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"1:2:3:4:5:6:7::", true, "1:2:3:4:5:6:7:0"},
      {"::1:2:3:4:5:6:7", true, "0:1:2:3:4:5:6:7"},
      {"fe80::", true, "fe80::"},
      {"::ffff:10.0.0.1", true, "10.0.0.1"},
      {"::ffff:a00:1", true, "10.0.0.1"},
      {"::FFFF:0.0.0.0", true, "0.0.0.0"},
      {"::1.2.3.4", true, "::102:304"},
      {"::0.1.0.0", true, "::1:0"},
      {"64:ff9b::192.0.2.33", true, "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:1.2.3.4", true, "1:2:3:4:5:6:102:304"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<IPAddress> a = ParseIPAddress(c.text);
    // Recorded without ending the test, so the other rows still run; reading an empty optional
    // would be undefined.
    if (!a) {
      ADD_FAILURE() << "rejected";
      continue;
    }
    EXPECT_EQ(a->v6, c.v6);
    EXPECT_EQ(a->String(), c.string);
  }
  // The array's unlisted bytes are zero, so this also checks that the 12 bytes an IPv4 address
  // does not use stay zero. IPAddress's equality compares them too.
  EXPECT_EQ(ParseIPAddress("10.1.2.3")->bytes, (std::array<uint8_t, 16>{10, 1, 2, 3}));
  EXPECT_EQ(ParseIPAddress("::ffff:10.1.2.3")->bytes,
            (std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}));
}

// A colon anywhere selects the IPv6 parser, otherwise the IPv4 one runs. "10.0.0.1000" fails
// because a field takes at most three digits, which leaves a "0" unread at the end. The strings
// with the s suffix keep their NUL bytes, which a plain literal would cut off.
TEST(ParseIPAddressTest, RejectsEverythingElse) {
  const std::string rejected[] = {
      "",
      " 10.0.0.1",
      "10.0.0.1 ",
      "10.0.0.01",
      "010.0.0.1",
      "00.0.0.0",
      "256.0.0.1",
      "10.0.0.1000",
      "10.0.0",
      "10.0.0.1.1",
      "10..0.1",
      "1.2.3.4.",
      "+1.2.3.4",
      "0x1.2.3.4",
      "1.2.3.-4",
      "10.0.0.0/24",
      "web-1",
      "fe80::1%eth0",
      "::ffff:1.2.3.04",
      "::ffff:1.2.3",
      "::ffff:256.1.1.1",
      "1:2:3:4:5:6:7:8::",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:1.2.3.4",
      "12345::",
      ":::",
      ":1::",
      "1::2::3",
      "::g",
      "[::1]",
      " ::1",
      "::1 ",
      "::1\0"s,
      "1.2.3.4\0"s,
      "1.2.3.4\0.5"s,
      std::string(60, ':'),
  };
  for (const auto& text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseIPAddress(text).has_value());
  }
}

TEST(ParseIPNetworkTest, GivesTheMaskedNetwork) {
  struct Case {
    std::string text;
    std::string network;
    int prefixLength;
  } cases[] = {
      {"172.20.0.0/16", "172.20.0.0/16", 16},
      {"10.1.2.3/16", "10.1.0.0/16", 16},
      {"10.1.2.3/32", "10.1.2.3/32", 32},
      {"10.1.2.3/0", "0.0.0.0/0", 0},
      {"10.1.2.255/25", "10.1.2.128/25", 25},
      {"10.255.255.255/9", "10.128.0.0/9", 9},
      {"2001:db8::1/64", "2001:db8::/64", 64},
      {"2001:db8::1/128", "2001:db8::1/128", 128},
      {"ffff::/7", "fe00::/7", 7},
      {"::/0", "::/0", 0},
      {"::ffff:10.1.2.3/120", "::ffff:10.1.2.0/120", 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<IPNetwork> net = ParseIPNetwork(c.text);
    if (!net) {
      ADD_FAILURE() << net.error().text();
      continue;
    }
    EXPECT_EQ(net.value().String(), c.network);
    EXPECT_EQ(net.value().prefixLength, c.prefixLength);
    // Comparing the bases covers the family flag and all 16 bytes, so a mapped block that turned
    // into an IPv4 one would fail here.
    EXPECT_EQ(net.value().base, *ParseIPAddress(c.network.substr(0, c.network.find('/'))));
  }
}

TEST(ParseIPNetworkTest, SaysWhatIsWrong) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"172.20.0.0", R"(invalid CIDR "172.20.0.0": no "/")"},
      {"", R"(invalid CIDR "": no "/")"},
      {"172.20.0.0/33", R"(invalid CIDR "172.20.0.0/33": bad prefix length "33")"},
      {"::/129", R"(invalid CIDR "::/129": bad prefix length "129")"},
      {"10.0.0.0/", R"(invalid CIDR "10.0.0.0/": bad prefix length "")"},
      {"10.0.0.0/-1", R"(invalid CIDR "10.0.0.0/-1": bad prefix length "-1")"},
      {"10.0.0.0/-0", R"(invalid CIDR "10.0.0.0/-0": bad prefix length "-0")"},
      {"10.0.0.0/+8", R"(invalid CIDR "10.0.0.0/+8": bad prefix length "+8")"},
      {"10.0.0.0/08", R"(invalid CIDR "10.0.0.0/08": bad prefix length "08")"},
      {"10.0.0.0/8 ", R"(invalid CIDR "10.0.0.0/8 ": bad prefix length "8 ")"},
      {"10.0.0.0/1000", R"(invalid CIDR "10.0.0.0/1000": bad prefix length "1000")"},
      {" 10.0.0.0/8", R"(invalid CIDR " 10.0.0.0/8": bad address " 10.0.0.0")"},
      {"10.0.0.0/8/8", R"(invalid CIDR "10.0.0.0/8/8": bad address "10.0.0.0/8")"},
      {"10.0.0.01/8", R"(invalid CIDR "10.0.0.01/8": bad address "10.0.0.01")"},
      {"fe80::%eth0/64", R"(invalid CIDR "fe80::%eth0/64": bad address "fe80::%eth0")"},
      {"web/8", R"(invalid CIDR "web/8": bad address "web")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<IPNetwork> net = ParseIPNetwork(c.text);
    if (net.ok()) {
      ADD_FAILURE() << "parsed as " << net.value().String();
      continue;
    }
    EXPECT_EQ(net.error().text(), c.error);
  }
}

TEST(IPNetworkTest, Contains) {
  struct Case {
    std::string network;
    std::string address;
    bool contains;
  } cases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.1.0.0/16", "10.1.255.255", true},
      {"10.1.0.0/16", "10.2.0.0", false},
      {"10.1.2.128/25", "10.1.2.200", true},
      {"10.1.2.128/25", "10.1.2.127", false},
      {"10.0.0.1/32", "10.0.0.1", true},
      {"10.0.0.1/32", "10.0.0.2", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},
      // A mapped address counts as its IPv4 form in an IPv4 network.
      {"10.0.0.0/8", "::ffff:10.0.0.1", true},
      {"10.0.0.0/8", "::ffff:11.0.0.1", false},
      {"2001:db8::/32", "2001:db8:1::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::/0", "10.0.0.1", false},
      {"::ffff:0:0/96", "::ffff:10.0.0.1", true},
      {"::ffff:0:0/96", "10.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    EXPECT_EQ(ParseIPNetwork(c.network).value().Contains(*ParseIPAddress(c.address)), c.contains);
  }
  // ParseIPNetwork refuses such lengths, so the network is built by hand.
  IPNetwork tooLong{*ParseIPAddress("10.0.0.0"), 33};
  EXPECT_FALSE(tooLong.Contains(*ParseIPAddress("10.0.0.0")));
  // Without the range check in Contains, -1 would give no whole bytes and a mask of 0, and so
  // match every IPv4 address.
  IPNetwork negative{*ParseIPAddress("10.0.0.0"), -1};
  EXPECT_FALSE(negative.Contains(*ParseIPAddress("10.0.0.0")));
}

}  // namespace
}  // namespace corvane::config
