/*
 * Runs WaitForTickOrStop on the real steady clock: overdue ticks collapse into one without
 * shifting the beat, none is served early, and a cancelled stop beats both a long wait and a due
 * tick.
 */
#include "watcher/ticker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace corvane::watcher {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(TickerTest, ATickAlreadyDueIsServedAtOnceAndTheNextKeepsThePhase) {
  // The ticks at 1, 2 and 3 hours after start are overdue; one take covers all three and leaves
  // hour 4 next.
  Clock::time_point start = Clock::now() - hours(3) - std::chrono::minutes(30);
  Ticker ticker(hours(1), start);
  const Context stop = Context::WithCancel(Context::Background());
  EXPECT_EQ(WaitForTickOrStop(ticker, stop), Wake::kTick);  // would hang if it waited an hour
  EXPECT_EQ(ticker.NextDue(), start + hours(4));
}

TEST(TickerTest, ATickIsNeverServedEarly) {
  Ticker ticker(milliseconds(20));
  const Context stop = Context::WithCancel(Context::Background());
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(WaitForTickOrStop(ticker, stop), Wake::kTick);
    // Only a lower bound, so a slow machine cannot fail it.
    EXPECT_GE(Clock::now(), ticker.Start() + i * milliseconds(20));
  }
}

TEST(TickerTest, TheStopEndsTheWaitAndWinsOverADueTick) {
  const Context stop = Context::WithCancel(Context::Background());
  Ticker longTicker(hours(1));
  std::thread setter([&stop] {
    std::this_thread::sleep_for(milliseconds(20));
    stop.Cancel();
  });
  EXPECT_EQ(WaitForTickOrStop(longTicker, stop), Wake::kStop);
  setter.join();

  // This tick fell due an hour ago, so the stop wins only because it is checked first.
  Ticker dueTicker(hours(1), Clock::now() - hours(2));
  EXPECT_EQ(WaitForTickOrStop(dueTicker, stop), Wake::kStop);
  EXPECT_EQ(WaitForTickOrStop(dueTicker, stop), Wake::kStop);  // never reset
}

}  // namespace
}  // namespace corvane::watcher
