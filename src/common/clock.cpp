#include "common/clock.h"

#include <algorithm>

namespace corvane {
namespace {

// A wait is cut into spans no longer than this, so that a far deadline cannot overflow.
constexpr auto kLongestSpan = std::chrono::hours(24);

class Steady : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint until) const override {
    const TimePoint now = Now();
    if (until <= now) return;
    cv.wait_until(lock, until - now > kLongestSpan ? now + kLongestSpan : until);
  }
};

}  // namespace

const Clock& SteadyClock() {
  // Never destroyed: detached workers may still read it while the process exits.
  static const Steady* clock = new Steady();
  return *clock;
}

}  // namespace corvane
