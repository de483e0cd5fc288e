#include "common/ticker.h"

#include <cassert>

namespace corvane {

Ticker::Ticker(Duration period, Clock::time_point start)
    : period_(period), start_(start), next_(start + period) {
  assert(period > Duration::zero());
}

void Ticker::Take(Clock::time_point now) {
  // Whole periods elapsed since the start; the next tick is the one after them.
  auto elapsed = (now - start_) / period_;
  next_ = start_ + (elapsed + 1) * period_;
}

}  // namespace corvane
