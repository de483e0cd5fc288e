#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvane {

// The monotonic time that the daemon's workers read and wait on, behind an interface so that
// tests can put a clock of their own in its place.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Waits on `cv` (whose mutex `lock` holds) until notified or until `until` comes on this
  // clock; it may also return early, as condition variables do, so callers check again.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint until) const = 0;
};

// std::chrono::steady_clock. Lives as long as the process.
const Clock& SteadyClock();

}  // namespace corvane
