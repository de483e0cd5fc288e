/*
 * Feeds GridTicker invented end-of-work times on a 500 ms grid and checks when the next tick is
 * due, so no test sleeps. Each Served call takes the tick due at that moment, which makes the
 * order of calls matter.
 */
#include "docker/ticker.h"

#include <gtest/gtest.h>

namespace corvane::docker {
namespace {

using std::chrono::milliseconds;

class GridTickerTest : public ::testing::Test {
 protected:
  GridTicker::Clock::time_point At(int ms) const { return start + milliseconds(ms); }
  const GridTicker::Clock::time_point start = GridTicker::Clock::now();
  GridTicker ticker{start, milliseconds(500)};
};

TEST_F(GridTickerTest, FirstTickOnePeriodAfterStart) { EXPECT_EQ(ticker.Due(), At(500)); }

TEST_F(GridTickerTest, QuickWorkKeepsTheGrid) {
  ticker.Served(At(530));
  EXPECT_EQ(ticker.Due(), At(1000));
  ticker.Served(At(1499));
  EXPECT_EQ(ticker.Due(), At(1500));
}

TEST_F(GridTickerTest, LongWorkLeavesOnePendingTickAndDropsTheRest) {
  ticker.Served(At(530));
  ticker.Served(At(2600));  // work from 1000 to 2600: ticks 1500, 2000 and 2500 fell due
  EXPECT_LE(ticker.Due(), At(2600)) << "one tick is pending";
  ticker.Served(At(2610));
  EXPECT_EQ(ticker.Due(), At(3000)) << "the others were dropped";
}

TEST_F(GridTickerTest, WorkEndingOnAGridPointLeavesThatTickPending) {
  // The grid point at 1000 counts as passed because Served compares with <=, and the next one
  // becomes 500 * (1000 / 500 + 1) = 1500.
  ticker.Served(At(1000));
  EXPECT_LE(ticker.Due(), At(1000));
  ticker.Served(At(1200));
  EXPECT_EQ(ticker.Due(), At(1500));
}

}  // namespace
}  // namespace corvane::docker
