#include "daemon/pass_report.h"

#include <gtest/gtest.h>

#include "common/fake_clock_test.h"

namespace corvane::daemon {
namespace {

using namespace std::chrono_literals;

// A short pass says nothing; a long one at most once every 5 s, the first 5 s into it, each
// pass counted from its own start.
TEST(PassProgressTest, ReportsAtMostEveryFiveSecondsFromTheStartOfThePass) {
  testing::FakeClock clock;
  PassProgress progress(clock);
  progress.Begin();
  clock.Advance(4999ms);
  EXPECT_EQ(progress.Step("policies", 10, 100), std::nullopt);
  clock.Advance(1ms);
  EXPECT_EQ(progress.Step("policies", 11, 100), "pass in progress: 11 of 100 policies, 5s so far");
  clock.Advance(4s);
  EXPECT_EQ(progress.Step("policies", 50, 100), std::nullopt);
  clock.Advance(2500ms);
  EXPECT_EQ(progress.Step("addresses", 3, 7), "pass in progress: 3 of 7 addresses, 11s so far");
  clock.Advance(65s);
  EXPECT_EQ(progress.Step("policies", 99, 100),
            "pass in progress: 99 of 100 policies, 1m16s so far");

  progress.Begin();
  clock.Advance(1s);
  EXPECT_EQ(progress.Step("policies", 1, 2), std::nullopt) << "a new pass starts over";
}

TEST(PassSummaryTest, Texts) {
  EXPECT_EQ(FormatPassSummary(0, 0, 0s), "pass summary: 0 rules, 0 failed steps, took 0s");
  EXPECT_EQ(FormatPassSummary(1, 1, 1500ms), "pass summary: 1 rule, 1 failed step, took 1.5s");
  EXPECT_EQ(FormatPassSummary(200000, 3, 83s + 250ms),
            "pass summary: 200000 rules, 3 failed steps, took 1m23.25s");
}

}  // namespace
}  // namespace corvane::daemon
