#include "common/ticker.h"

#include <gtest/gtest.h>

#include <chrono>

namespace corvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = Ticker::Clock;

TEST(TickerTest, KeepsItsPhaseAndCoalescesMissedTicks) {
  const Clock::time_point t0(seconds(1000));
  Ticker ticker(milliseconds(10), t0);
  EXPECT_EQ(ticker.Start(), t0);
  EXPECT_EQ(ticker.NextDue(), t0 + milliseconds(10));  // one period after the start, not at once

  struct Step {
    const char* what;
    milliseconds takenAt;  // since t0
    milliseconds nextDue;  // since t0
  } steps[] = {
      {"taken on time", milliseconds(10), milliseconds(20)},
      {"taken a little late", milliseconds(23), milliseconds(30)},
      {"three ticks missed while busy count as one", milliseconds(65), milliseconds(70)},
      {"taken exactly on a later beat", milliseconds(80), milliseconds(90)},
      {"taken just before the next beat", milliseconds(99), milliseconds(100)},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    ticker.Take(t0 + s.takenAt);
    EXPECT_EQ(ticker.NextDue(), t0 + s.nextDue);
  }
}

// A period so long that start + period passes the clock's range (WATCH_PERIOD_SECONDS=9223372036
// parses): the next tick stays at the clock's end instead of wrapping into the past, where the
// owner would take one tick after another without waiting.
TEST(TickerTest, APeriodBeyondTheClocksRangeKeepsTheNextTickInTheFarFuture) {
  const Clock::time_point t0(seconds(1000));
  struct Case {
    const char* what;
    std::chrono::nanoseconds period;
    Clock::time_point firstDue;
    Clock::time_point takenAt;
  } cases[] = {
      {"the first tick already lies beyond the range", seconds(9223372036),
       Clock::time_point::max(), t0 + seconds(5)},
      {"the first tick fits, the second does not", Clock::duration::max() / 2 + seconds(1),
       t0 + Clock::duration::max() / 2 + seconds(1), t0 + Clock::duration::max() / 2 + seconds(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ticker ticker(c.period, t0);
    EXPECT_EQ(ticker.NextDue(), c.firstDue);
    ticker.Take(c.takenAt);
    EXPECT_EQ(ticker.NextDue(), Clock::time_point::max());
    ticker.Take(c.takenAt + seconds(1));
    EXPECT_GT(ticker.NextDue(), c.takenAt + seconds(1)) << "the owner must wait again";
  }
}

}  // namespace
}  // namespace corvane
