/*
 * Builds the texts that report on a pass; Begin must set the time marks before Step compares
 * against them.
 */
#include "daemon/pass_report.h"

#include <fmt/format.h>

namespace corvane::daemon {

PassProgress::PassProgress(const Clock& clock, Duration every) : clock_(clock), every_(every) {}

void PassProgress::Begin() {
  began_ = clock_.Now();
  next_ = began_ + every_;
}

std::optional<std::string> PassProgress::Step(std::string_view phase, size_t done, size_t total) {
  const Clock::TimePoint now = clock_.Now();
  if (now < next_) return std::nullopt;
  // Counts from now, not from the missed mark: with 10 s, a step at 25 s moves the mark to 35 s,
  // so no burst follows a slow step.
  next_ = now + every_;
  const Duration sofar = std::chrono::duration_cast<std::chrono::seconds>(now - began_);
  return fmt::format("pass in progress: {} of {} {}, {} so far", done, total, phase,
                     FormatDuration(sofar));
}

std::string FormatPassSummary(int rules, int failedSteps, Duration took) {
  return fmt::format("pass summary: {} {}, {} failed {}, took {}", rules,
                     rules == 1 ? "rule" : "rules", failedSteps,
                     failedSteps == 1 ? "step" : "steps", FormatDuration(took));
}

}  // namespace corvane::daemon
