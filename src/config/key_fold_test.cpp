#include "config/key_fold.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::config {
namespace {

TEST(FoldEqualsTest, MatchesUnderSimpleCaseFolding) {
  struct Case {
    std::string key;
    std::string name;
    bool equal;
  } cases[] = {
      {"port", "port", true},
      {"PORT", "port", true},
      {"Network_Name", "network_name", true},
      {"\xE2\x84\xAA"
       "ey",
       "key", true},  // KELVIN SIGN
      {"networ\xE2\x84\xAA"
       "s",
       "networks", true},
      {"\xC5\xBF"
       "ubnet",
       "subnet", true},  // LATIN SMALL LETTER LONG S
      {"ip\xC5\xBF", "ips", true},
      {"\xC4\xB1ps", "ips", false},  // dotless i
      {"\xC4\xB0PS", "ips", false},  // capital I with dot
      {"\xC5\x93", "s", false},      // another letter of that lead byte
      {"\xE2\x84\xAB", "k", false},  // ANGSTROM SIGN
      {"\xE2\x84", "k", false},      // a cut sequence
      {"network-name", "network_name", false},
      {"network_nam", "network_name", false},
      {"network_names", "network_name", false},
      {"", "ip", false},
      {"", "", true},
      {"_", "_", true},
      {"@", "`", false},  // neighbours of the letters do not fold
      {"[", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.name);
    EXPECT_EQ(foldEquals(c.key, c.name), c.equal);
  }
}

}  // namespace
}  // namespace corvane::config
