#include "docker/ticker.h"

namespace corvane::docker {

void GridTicker::Served(Clock::time_point now) {
  if (pending_) {
    pending_ = false;
  } else {
    next_ += period_;
  }
  if (next_ <= now) {
    // Grid points passed while working: keep one, drop the rest.
    pending_ = true;
    next_ = start_ + period_ * ((now - start_) / period_ + 1);
  }
}

}  // namespace corvane::docker
