#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/duration.h"

namespace corvane::watcher {

// Ticks and waits are measured on the monotonic clock, so changes of the wall clock move nothing.
using Clock = std::chrono::steady_clock;

// A one-shot signal: unset when made, set once, never reset. Any thread may set it or wait on it.
class StopSignal {
 public:
  void Set();
  bool IsSet() const;
  // Blocks until the signal is set or `deadline` has come; returns IsSet().
  bool WaitUntil(Clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// A periodic ticker that keeps its phase: ticks fall due at start + k * period (k = 1, 2, ...).
// All ticks that fell due while the owner was busy count as one, which is served at once; the
// tick after it falls due at the next whole multiple of the period. Used by one thread.
class Ticker {
 public:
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

enum class Wake { kTick, kStop };

// Blocks until `stop` is set or the ticker's next tick is due, and takes the tick in the latter
// case. A tick already due returns at once; when both hold, the stop wins.
Wake WaitForTickOrStop(Ticker& ticker, const StopSignal& stop);

}  // namespace corvane::watcher
