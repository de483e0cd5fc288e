#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/duration.h"
#include "common/ticker.h"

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

enum class Wake { kTick, kStop };

// Blocks until `stop` is set or the ticker's next tick is due, and takes the tick in the latter
// case. A tick already due returns at once; when both hold, the stop wins.
Wake WaitForTickOrStop(Ticker& ticker, const StopSignal& stop);

}  // namespace corvane::watcher
