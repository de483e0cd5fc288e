/*
 * Pins both directions of the duration conversion with tables of text and value, plus the exact
 * wording of two errors. The tables include the edges of the 64-bit range, where a change in the
 * overflow checks or the sign handling would show first.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace corvane {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Fractions are cut, not rounded: 0.3333333333333h is 1199999999999.88ns and must give
// 1199999999999. The largest int64_t is the last value accepted.
TEST(ParseDurationTest, AcceptsEveryUnitAndForm) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"10s", seconds(10)},
      {"1.5s", milliseconds(1500)},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"90s", seconds(90)},
      {"1m30s", seconds(90)},
      {"1h30s", hours(1) + seconds(30)},
      {"500ms", milliseconds(500)},
      {"1ms", milliseconds(1)},
      {"7ns", Duration(7)},
      {"3us", microseconds(3)},
      {"3\u00b5s", microseconds(3)},
      {"3\u03bcs", microseconds(3)},
      {"2h45m", hours(2) + minutes(45)},
      {"+5s", seconds(5)},
      {"-1.5h", -minutes(90)},
      {"0s", Duration(0)},
      {"1.0000000001s", seconds(1)},  // digits past nanoseconds are dropped
      {"0.3333333333333h", Duration(1199999999999)},
      {"9223372036854775807ns", Duration(std::numeric_limits<int64_t>::max())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got.value().count(), c.want.count());
  }
}

// The two large entries sit just past the limit: 9223372036854775808ns is exactly 2^63, and
// 2562048h is the first whole hour count above it. In "1h-5m" the unit runs up to the next digit
// and reads as "h-", because a sign is taken only at the very start.
TEST(ParseDurationTest, RefusesMalformedText) {
  const char* cases[] = {
      "",
      "s",
      "10",
      "1e3s",
      "abc",
      "1 s",
      " 1s",
      "1s ",
      "-",
      "+",
      ".s",
      "1.2.3s",
      "10x",
      "1d",
      "--1s",
      "1h-5m",
      "9223372036854775808ns",
      "2562048h",
      "0x10s",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseDuration(text).ok());
  }
}

TEST(ParseDurationTest, ErrorNamesTheText) {
  // The unit is everything up to the next digit or point, so the error names "ss" whole and not
  // just the extra letter.
  auto got = ParseDuration("10ss");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "time: unknown unit \"ss\" in duration \"10ss\"");
  got = ParseDuration("abc");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "time: invalid duration \"abc\"");
}

// Once hours are written, minutes and seconds follow even when zero, as in "1h0m0s". The smallest
// int64_t is formatted here although ParseDuration refuses its magnitude.
TEST(FormatDurationTest, WritesTheShortestText) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {Duration(1), "1ns"},
      {Duration(999), "999ns"},
      {Duration(1500), "1.5\u00b5s"},
      {microseconds(1), "1\u00b5s"},
      {milliseconds(500), "500ms"},
      {microseconds(1250), "1.25ms"},
      {Duration(1000001), "1.000001ms"},
      {seconds(30), "30s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {hours(2) + milliseconds(500), "2h0m0.5s"},
      {hours(1) + seconds(30), "1h0m30s"},
      {Duration(1000000001), "1.000000001s"},
      {-seconds(2), "-2s"},
      {-microseconds(1500), "-1.5ms"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

}  // namespace
}  // namespace corvane
