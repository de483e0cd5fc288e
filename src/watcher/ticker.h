#pragma once

#include <chrono>

#include "common/context.h"
#include "common/duration.h"
#include "common/ticker.h"

namespace corvane::watcher {

// Ticks and waits are measured on the monotonic clock, so changes of the wall clock move nothing.
using Clock = std::chrono::steady_clock;

enum class Wake { kTick, kStop };

// Blocks until `stop` ends or the ticker's next tick is due, and takes the tick in the latter
// case. A tick already due returns at once; when both hold, the stop wins.
Wake WaitForTickOrStop(Ticker& ticker, const Context& stop);

}  // namespace corvane::watcher
