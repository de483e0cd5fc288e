#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/process.h"

namespace corvane {

// A runner that starts no child once a deadline has come: such a run fails at once with
// kPastDeadline and is counted. The deadline is the pass's; between passes there is none. Runs
// may come from several threads when the inner runner allows it.
class DeadlineRunner final : public ProcessRunner {
 public:
  static constexpr const char* kPastDeadline = "not started: the pass's deadline has passed";

  // `inner` must outlive this runner.
  explicit DeadlineRunner(ProcessRunner& inner) : inner_(inner) {}

  // From now on, runs after `at` on `clock` are not started; nothing: no deadline. `clock`
  // must outlive the deadline.
  void SetDeadline(std::optional<Clock::TimePoint> at, const Clock& clock);
  // How many runs were not started since the last call.
  int TakeRefused() { return refused_.exchange(0); }

  ProcessResult Run(const std::vector<std::string>& argv, Capture capture) override;
  ProcessResult RunWithInput(const std::vector<std::string>& argv, Capture capture,
                             std::string_view input) override;
  bool Concurrent() const override { return inner_.Concurrent(); }

 private:
  // Whether the deadline has come; counts the run that is refused for it.
  bool refuse();

  ProcessRunner& inner_;
  std::mutex mu_;
  std::optional<Clock::TimePoint> deadline_;  // guarded by mu_
  const Clock* clock_ = nullptr;              // guarded by mu_
  std::atomic<int> refused_{0};
};

}  // namespace corvane
