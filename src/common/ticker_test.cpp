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

}  // namespace
}  // namespace corvane
