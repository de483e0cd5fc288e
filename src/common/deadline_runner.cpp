/*
 * Checks the deadline before a run, then either passes the call to the inner runner or answers
 * with an error itself. Only the start is checked, so a child begun just before the deadline is
 * not stopped here.
 */
#include "common/deadline_runner.h"

namespace corvane {

void DeadlineRunner::SetDeadline(std::optional<Clock::TimePoint> at, const Clock& clock) {
  std::lock_guard<std::mutex> lock(mu_);
  deadline_ = at;
  clock_ = &clock;
}

bool DeadlineRunner::refuse() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A run exactly at the deadline is refused too. clock_ is set together with deadline_, so it
    // is not null once a deadline exists.
    if (!deadline_ || clock_->Now() < *deadline_) return false;
  }
  ++refused_;
  return true;
}

ProcessResult DeadlineRunner::Run(const std::vector<std::string>& argv, Capture capture) {
  if (!refuse()) return inner_.Run(argv, capture);
  ProcessResult r;
  r.failure = Error(kPastDeadline);
  return r;
}

ProcessResult DeadlineRunner::RunWithInput(const std::vector<std::string>& argv, Capture capture,
                                           std::string_view input) {
  if (!refuse()) return inner_.RunWithInput(argv, capture, input);
  ProcessResult r;
  r.failure = Error(kPastDeadline);
  return r;
}

}  // namespace corvane
