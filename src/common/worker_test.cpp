/*
 * Tests the Worker's loop: turns at requested times, wake-ups during a turn, and a stop that comes
 * before the start. The worker's thread is detached and cannot be joined, so each test passes a
 * callback from Ended as `atEnd` and waits for it before its locals, which the turns capture by
 * reference, go out of scope.
 */
#include "common/worker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/duration.h"
#include "common/fake_clock_test.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Whether the worker's thread has ended, as its atEnd reports.
class Ended {
 public:
  std::function<void()> Callback() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
      // Notified while mu_ is held, so the waiter cannot return and destroy cv_ before this call
      // is done with it.
      cv_.notify_all();
    };
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers a thread that ended before the wait began; the 10 s bound turns a hang
    // into a failed assertion.
    return cv_.wait_for(lock, 10s, [this] { return ended_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

TEST(WorkerTest, TurnsComeAtTheTimesTheyAskFor) {
  testing::FakeClock clock;
  const auto start = clock.Now();
  Context stop = Context::WithCancel(Context::Background());
  std::vector<Duration> turns;  // written on the worker, read after it ended
  Ended ended;
  Worker w(
      stop, clock,
      [&]() -> std::optional<Clock::TimePoint> {
        turns.push_back(clock.Now() - start);
        // The fourth turn cancels from inside itself. It still returns a due time, but the
        // cancelled stop ends the loop before a fifth turn.
        if (turns.size() == 4) stop.Cancel();
        // Further apart each time: 1 s, 2 s, 3 s.
        return clock.Now() + std::chrono::seconds(static_cast<long>(turns.size()));
      },
      ended.Callback());
  w.Start();
  ASSERT_TRUE(ended.Wait());
  // Each turn adds its own count in seconds: 0, then 0+1=1, 1+2=3 and 3+3=6.
  EXPECT_EQ(turns, (std::vector<Duration>{0s, 1s, 3s, 6s}));
}

TEST(WorkerTest, WakesDuringATurnGiveOneMoreTurnAndTheStopEndsTheWait) {
  Context stop = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  int turns = 0;
  bool inFirst = false, release = false;
  Ended ended;
  Worker w(
      stop, SteadyClock(),
      [&]() -> std::optional<Clock::TimePoint> {
        std::unique_lock<std::mutex> lock(mu);
        if (++turns == 1) {
          inFirst = true;
          cv.notify_all();
          // Holds the first turn open, releasing `mu` meanwhile, so that the wakes below surely
          // arrive during it.
          cv.wait(lock, [&] { return release; });
        }
        cv.notify_all();
        return std::nullopt;  // only a wake-up brings the next
      },
      ended.Callback());
  w.Start();
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inFirst; }));
  }
  // All three set the same flag, which the worker clears once after the first turn, so they bring
  // one further turn, not three.
  for (int i = 0; i < 3; ++i) w.Wake();
  {
    std::unique_lock<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return turns == 2; }));
  }
  stop.Cancel();  // the worker waits without an end: only the stop ends it
  ASSERT_TRUE(ended.Wait());
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(turns, 2);
}

TEST(WorkerTest, AStopBeforeTheStartRunsNoTurn) {
  Context stop = Context::WithCancel(Context::Background());
  stop.Cancel();
  int turns = 0;
  Ended ended;
  Worker w(
      stop, SteadyClock(),
      [&]() -> std::optional<Clock::TimePoint> {
        ++turns;
        return std::nullopt;
      },
      ended.Callback());
  w.Start();
  ASSERT_TRUE(ended.Wait());
  // The loop tests the stop before its first turn, yet `atEnd` still runs. The plain int can be
  // read without a lock because Wait() has already synchronized with the worker's thread.
  EXPECT_EQ(turns, 0);
}

}  // namespace
}  // namespace corvane
