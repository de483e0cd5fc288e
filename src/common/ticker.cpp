#include "common/ticker.h"

#include <cassert>
#include <limits>

namespace corvane {
namespace {

using Rep = Duration::rep;
constexpr Rep kMax = std::numeric_limits<Rep>::max();

// `start` plus `periods` whole periods, held at the clock's last instant where the sum would
// overflow: a period of centuries then simply puts the next tick out of reach, where plain
// arithmetic would wrap it into the past and make the owner take ticks without pause.
Ticker::Clock::time_point saturatingDue(Ticker::Clock::time_point start, Rep periods,
                                        Duration period) {
  const Rep sinceStart = start.time_since_epoch().count();
  if (periods > kMax / period.count()) return Ticker::Clock::time_point::max();
  const Rep offset = periods * period.count();
  if (sinceStart > 0 && offset > kMax - sinceStart) return Ticker::Clock::time_point::max();
  return start + Duration(offset);
}

}  // namespace

Ticker::Ticker(Duration period, Clock::time_point start)
    : period_(period), start_(start), next_(saturatingDue(start, 1, period)) {
  assert(period > Duration::zero());
}

void Ticker::Take(Clock::time_point now) {
  // Whole periods elapsed since the start; the next tick is the one after them.
  const Rep elapsed = (now - start_) / period_;
  next_ = saturatingDue(start_, elapsed + 1, period_);
}

}  // namespace corvane
