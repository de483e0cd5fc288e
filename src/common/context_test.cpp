/*
 * Checks the ways a Context ends: its own deadline, Cancel, or the end of the parent it was made
 * from. WaitUntil returns true once the context has ended and false when the caller's limit comes
 * first. The tests that cancel during a wait do so from a second thread after 20ms, while the main
 * thread waits with a 10s limit, so a lost wake-up shows as a false result and not as a hang.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

TEST(ContextTest, BackgroundNeverEnds) {
  Context root = Context::Background();
  // Cancel has no effect on the background root, so contexts derived from it cannot be ended
  // through it.
  root.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_EQ(root.Err(), "");
  EXPECT_FALSE(root.Deadline().has_value());
  EXPECT_FALSE(root.WaitUntil(Clock::now() + 10ms));
}

TEST(ContextTest, TimeoutEndsAtItsDeadline) {
  Context ctx = Context::WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(ctx.Done());
  ASSERT_TRUE(ctx.Deadline().has_value());
  auto start = Clock::now();
  EXPECT_TRUE(ctx.WaitUntil(Clock::now() + 10s));
  // The deadline was fixed when ctx was made, a little before `start` is read, so the measured
  // wait can fall short of 30ms; the bound of 25ms leaves room for that.
  EXPECT_GE(Clock::now() - start, 25ms);
  EXPECT_EQ(ctx.Err(), "context deadline exceeded");
}

TEST(ContextTest, ZeroOrNegativeTimeoutHasEndedAlready) {
  EXPECT_TRUE(Context::WithTimeout(Context::Background(), 0s).Done());
  EXPECT_TRUE(Context::WithTimeout(Context::Background(), -1s).Done());
}

TEST(ContextTest, CancelReachesChildrenAndWakesWaiters) {
  Context parent = Context::WithTimeout(Context::Background(), 1h);
  Context child = Context::WithTimeout(parent, 1h);
  Context grandchild = Context::WithDeadline(child, Clock::now() + 1h);
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    parent.Cancel();
  });
  EXPECT_TRUE(grandchild.WaitUntil(Clock::now() + 10s));
  canceller.join();
  EXPECT_EQ(child.Err(), "context canceled");
  EXPECT_EQ(grandchild.Err(), "context canceled");
  // A child made from an ended parent has ended from the start.
  EXPECT_EQ(Context::WithTimeout(parent, 1h).Err(), "context canceled");
}

// The daemon's stop token: a cancel-only root whose cancel ends every wait derived from it.
TEST(ContextTest, WithCancelHasNoDeadlineAndEndsItsChildren) {
  Context stop = Context::WithCancel(Context::Background());
  EXPECT_FALSE(stop.Deadline().has_value());
  EXPECT_FALSE(stop.WaitUntil(Clock::now() + 10ms));
  Context wait = Context::WithTimeout(stop, 1h);
  Context nested = Context::WithCancel(wait);
  // WithCancel adds no deadline of its own, but nested still takes over the one hour limit of its
  // parent.
  EXPECT_EQ(nested.Deadline(), wait.Deadline());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    stop.Cancel();
  });
  EXPECT_TRUE(nested.WaitUntil(Clock::now() + 10s));
  canceller.join();
  EXPECT_EQ(wait.Err(), "context canceled");
  EXPECT_EQ(nested.Err(), "context canceled");
}

TEST(ContextTest, AfterCancelRunsOnceOnCancelOrAtOnce) {
  Context stop = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(stop);
  int onStop = 0, onChild = 0;
  stop.AfterCancel([&] { ++onStop; });
  child.AfterCancel([&] { ++onChild; });
  EXPECT_EQ(onStop + onChild, 0);
  stop.Cancel();
  // The second Cancel must not run the callbacks again, so both counters stay at 1.
  stop.Cancel();
  EXPECT_EQ(onStop, 1);
  EXPECT_EQ(onChild, 1) << "the parent's end reaches the child's callbacks";
  int late = 0;
  child.AfterCancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registered after the end: runs at once";
}

TEST(ContextTest, ChildTakesTheEarlierDeadline) {
  Context parent = Context::WithTimeout(Context::Background(), 20ms);
  Context child = Context::WithTimeout(parent, 1h);
  // The child asks for 1h but its parent ends after 20ms, so the child reports the parent's
  // deadline.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitUntil(Clock::now() + 10s));
  EXPECT_EQ(child.Err(), "context deadline exceeded");
}

TEST(ContextTest, CancellingAChildLeavesTheParent) {
  Context parent = Context::WithTimeout(Context::Background(), 1h);
  Context child = Context::WithTimeout(parent, 1h);
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, WaitReturnsAtItsOwnLimit) {
  Context ctx = Context::WithTimeout(Context::Background(), 1h);
  EXPECT_FALSE(ctx.WaitUntil(Clock::now() + 10ms));
}

}  // namespace
}  // namespace corvane
