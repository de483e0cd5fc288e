/*
 * Checks version comparison from a table that covers numeric order, padding with zeros and parts
 * that are not numbers, then the less-than helper on a smaller and an equal pair.
 */
#include "docker/version.h"

#include <gtest/gtest.h>

namespace corvane::docker {
namespace {

TEST(CompareVersionsTest, PartByPartAsNumbers) {
  struct Row {
    const char* a;
    const char* b;
    int want;
  } rows[] = {
      {"1.9", "1.10", -1}, {"1.40", "1.40.0", 0}, {"1.51", "1.43", 1},
      {"1.44", "1.44", 0}, {"1.x", "1.0", 0},     {"2", "1.99", 1},
      {"", "0.0", 0},      {"1.24", "1.51", -1},  {"1.51.1", "1.51", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
    EXPECT_EQ(CompareVersions(r.a, r.b), r.want);
    // Swapping the arguments must flip the sign; equal rows stay 0.
    EXPECT_EQ(CompareVersions(r.b, r.a), -r.want);
  }
  EXPECT_TRUE(VersionLess("1.43", "1.44"));
  EXPECT_FALSE(VersionLess("1.44", "1.44"));
}

}  // namespace
}  // namespace corvane::docker
