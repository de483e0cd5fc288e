#pragma once

#include <chrono>

#include "common/duration.h"

namespace corvane {

// A periodic ticker that keeps its phase: ticks fall due at start + k * period (k = 1, 2, ...),
// on the monotonic clock. All ticks that fell due while the owner was busy count as one, which
// is due at once; the tick after it falls due at the next whole multiple of the period. It holds
// no thread: the owner waits for NextDue() and then takes the tick. Used by one thread.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  // `period` must be positive.
  Ticker(Duration period, Clock::time_point start);
  explicit Ticker(Duration period) : Ticker(period, Clock::now()) {}

  Clock::time_point Start() const { return start_; }
  // When the next tick falls due; it may lie in the past when the owner was busy.
  Clock::time_point NextDue() const { return next_; }
  // Takes the due tick (and with it every earlier one) at `now`, which must not lie before
  // NextDue(); the next tick then falls due at the first multiple of the period after `now`.
  void Take(Clock::time_point now);

 private:
  Duration period_;
  Clock::time_point start_;
  Clock::time_point next_;
};

}  // namespace corvane
