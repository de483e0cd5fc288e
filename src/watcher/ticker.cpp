#include "watcher/ticker.h"

#include <algorithm>

namespace corvane::watcher {
namespace {

// A wait is cut into spans no longer than this, so that a far tick cannot overflow the clock.
constexpr auto kLongestSpan = std::chrono::hours(24);

}  // namespace

Wake WaitForTickOrStop(Ticker& ticker, const Context& stop) {
  for (;;) {
    const auto now = Clock::now();
    if (stop.Done()) return Wake::kStop;
    if (ticker.NextDue() <= now) break;
    const auto span = std::min<Clock::duration>(ticker.NextDue() - now, kLongestSpan);
    if (stop.WaitUntil(now + span)) return Wake::kStop;
  }
  ticker.Take(Clock::now());
  return Wake::kTick;
}

}  // namespace corvane::watcher
