#pragma once

#include <chrono>

namespace corvane::docker {

// Ticks on a fixed grid, start + k * period for k = 1, 2, ..., holding at most one pending
// tick: when the work of a tick outlasts later grid points, one tick is due at once when the
// work ends and the other missed ones are dropped, so work never piles up. It works on time
// points handed in and needs no thread.
class GridTicker {
 public:
  using Clock = std::chrono::steady_clock;

  GridTicker(Clock::time_point start, Clock::duration period)
      : start_(start), period_(period), next_(start + period) {}

  // When the next tick can be taken: a pending tick at once (a time that has passed), else the
  // next grid point.
  Clock::time_point Due() const { return pending_ ? start_ : next_; }

  // The tick that was due has been taken, and its work ended at `now`.
  void Served(Clock::time_point now);

 private:
  Clock::time_point start_;
  Clock::duration period_;
  Clock::time_point next_;  // the next grid point that has not fired
  bool pending_ = false;    // a grid point fired while the work ran
};

}  // namespace corvane::docker
