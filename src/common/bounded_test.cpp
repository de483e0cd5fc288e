/*
 * Tests RunBounded by counting the calls of each job, recording how many overlap, and making jobs
 * wait for one another. The counters are atomic or under a mutex where jobs run on several
 * threads.
 */
#include "common/bounded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {
namespace {

TEST(RunBoundedTest, EveryJobRunsOnceWithinTheLimit) {
  struct Case {
    size_t count, limit;
  };
  // A limit of 0 counts as 1, {3, 8} has fewer jobs than the limit, and {0, 8} must call nothing.
  for (Case c : {Case{0, 8}, Case{1, 8}, Case{5, 1}, Case{20, 3}, Case{3, 8}, Case{50, 0}}) {
    std::vector<std::atomic<int>> runs(c.count);
    std::atomic<size_t> running{0}, most{0};
    RunBounded(c.count, c.limit, [&](size_t i) {
      size_t now = ++running;
      // Raises most to now unless it is already as high; a failed exchange reloads seen for the
      // next comparison.
      for (size_t seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::yield();
      ++runs[i];
      --running;
    });
    for (size_t i = 0; i < c.count; ++i)
      EXPECT_EQ(runs[i], 1) << c.count << "/" << c.limit << " job " << i;
    EXPECT_LE(most, std::max<size_t>(c.limit, 1)) << c.count << "/" << c.limit;
  }
}

TEST(RunBoundedTest, ALimitOfOneRunsInOrderOnTheCallingThread) {
  std::vector<size_t> order;
  std::thread::id caller = std::this_thread::get_id();
  RunBounded(4, 1, [&](size_t i) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(i);
  });
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3}));
}

// Four jobs that each wait until all four have begun can end only when four run at once.
TEST(RunBoundedTest, JobsUpToTheLimitRunAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  size_t begun = 0;
  RunBounded(4, 4, [&](size_t) {
    std::unique_lock lock(mu);
    ++begun;
    cv.notify_all();
    // begun never falls, so a job that wakes late still sees 4.
    cv.wait(lock, [&] { return begun == 4; });
  });
  EXPECT_EQ(begun, 4u);
}

}  // namespace
}  // namespace corvane
