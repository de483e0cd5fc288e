#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane {

using Duration = std::chrono::nanoseconds;

// Reads a signed duration: an optional "+" or "-", then one or more terms of a decimal number
// (optionally with a fraction) directly followed by a unit: ns, us, µs, μs, ms, s, m or h.
// "1h30m", "1.5s", "-250ms". A sum of 2^63 ns or more is refused.
Result<Duration> ParseDuration(std::string_view text);

// The duration's text: "0s", "999ns", "1.5µs", "500ms", "1m30s", "1h0m0s", "-2s".
std::string FormatDuration(Duration d);

}  // namespace corvane
