#include "watcher/ticker.h"

namespace corvane::watcher {

void StopSignal::Set() {
  std::lock_guard<std::mutex> lock(mu_);
  set_ = true;
  cv_.notify_all();
}

bool StopSignal::IsSet() const {
  std::lock_guard<std::mutex> lock(mu_);
  return set_;
}

bool StopSignal::WaitUntil(Clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return set_; });
}

Wake WaitForTickOrStop(Ticker& ticker, const StopSignal& stop) {
  // The predicate form re-checks after spurious wake-ups and returns false only once the
  // deadline has come, so a false here means the tick is due.
  if (stop.WaitUntil(ticker.NextDue())) return Wake::kStop;
  ticker.Take(Clock::now());
  return Wake::kTick;
}

}  // namespace corvane::watcher
