#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/duration.h"

namespace corvane::daemon {

// How often at most a long pass says how far it is.
inline constexpr Duration kProgressEvery = std::chrono::seconds(5);

// Paces the progress of one pass at a time: the first report once the pass has run for
// `every`, then at most one each `every`, so a short pass says nothing. Used on the thread that
// runs the passes.
class PassProgress {
 public:
  explicit PassProgress(const Clock& clock, Duration every = kProgressEvery);

  // A pass begins now.
  void Begin();
  // `done` of the `total` items of `phase` are done. The text to report now, or nothing:
  // "pass in progress: 20000 of 100000 policies, 10s so far" (whole seconds).
  std::optional<std::string> Step(std::string_view phase, size_t done, size_t total);

 private:
  const Clock& clock_;
  Duration every_;
  Clock::TimePoint began_{};
  Clock::TimePoint next_{};
};

// The line after a pass: "pass summary: 3 rules, 1 failed step, took 1.5s".
std::string FormatPassSummary(int rules, int failedSteps, Duration took);

}  // namespace corvane::daemon
