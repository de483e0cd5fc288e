#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "common/clock.h"

namespace corvane::testing {

// A clock whose time moves only when told. A wait for a time to come does not block: the
// clock jumps to that time at once, and `onJump` (set before any worker starts) runs on the
// waiting thread with the new time, without the waiter's lock, so a test can act at set
// moments of the simulated time. A wait without an end is a real wait for a notification.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint() + std::chrono::hours(1)) : now_(start) {}

  TimePoint Now() const override { return now_.load(); }
  void Advance(std::chrono::nanoseconds d) {
    now_.store(now_.load() + std::chrono::duration_cast<TimePoint::duration>(d));
  }

  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint until) const override {
    if (until == TimePoint::max()) {
      cv.wait(lock);
      return;
    }
    lock.unlock();
    TimePoint now = now_.load();
    if (until > now) {
      now_.store(until);
      now = until;
    }
    if (onJump) onJump(now);
    lock.lock();
  }

  std::function<void(TimePoint)> onJump;

 private:
  mutable std::atomic<TimePoint> now_;
};

}  // namespace corvane::testing
