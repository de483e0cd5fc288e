#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "common/error.h"

namespace corvane {

// Which of a child's output streams are kept.
enum class Capture {
  kStdout,            // standard output alone; standard error goes where the daemon's goes
  kStdoutAndStderr,   // both, as one text in the order the child writes them
  kStdoutDropStderr,  // standard output alone; standard error goes to /dev/null
};

// How one child process went.
struct ProcessResult {
  std::string output;             // what was captured
  std::optional<int> exitStatus;  // set when the child ran and exited by itself
  // Unset when the child exited with status 0. Otherwise "exit status 1", "signal: killed",
  // or, for a program that could not be found or started, a text naming the program and why.
  std::optional<Error> failure;

  bool ok() const { return !failure.has_value(); }
};

// Runs programs with an argument vector, never through a shell. Bare names are looked up on
// PATH. The child inherits the environment and working directory, reads /dev/null, starts with
// default signal dispositions and an empty signal mask, and is waited for without a time limit.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // argv[0] is the program.
  virtual ProcessResult Run(const std::vector<std::string>& argv, Capture capture) = 0;
  // The same, with `input` as the child's standard input in place of /dev/null. A child that
  // ends without reading all of it is not an error of its own: its end tells.
  virtual ProcessResult RunWithInput(const std::vector<std::string>& argv, Capture capture,
                                     std::string_view input) = 0;
  // Whether Run and RunWithInput may be called from several threads at once.
  virtual bool Concurrent() const { return false; }
};

// The real runner (posix_spawn). With a time limit, a child that runs longer is killed
// (SIGKILL) and fails with "signal: killed at the time limit of ..."; KillAll ends the children
// that run now and every later one at once, for the daemon's stop. Runs may come from several
// threads; KillAll from any.
class SystemProcessRunner final : public ProcessRunner {
 public:
  SystemProcessRunner() = default;
  // `limit` zero: no time limit.
  explicit SystemProcessRunner(Duration limit) : limit_(limit) {}

  ProcessResult Run(const std::vector<std::string>& argv, Capture capture) override;
  ProcessResult RunWithInput(const std::vector<std::string>& argv, Capture capture,
                             std::string_view input) override;
  bool Concurrent() const override { return true; }

  // Kills every running child and, from now on, every child as soon as it starts; their runs
  // fail with "signal: killed at the daemon's stop".
  void KillAll();
  // Children started from now on are killed at `at` (nothing: no such deadline) when their time
  // limit does not end them first, and fail with "signal: killed at the pass's deadline".
  void SetPassDeadline(std::optional<std::chrono::steady_clock::time_point> at);

 private:
  std::optional<std::chrono::steady_clock::time_point> passDeadline();
  ProcessResult run(const std::vector<std::string>& argv, Capture capture,
                    std::optional<std::string_view> input);
  // Whether the child may run on: false once KillAll was called (it is then killed).
  bool track(int pid);
  void untrack(int pid);
  bool stopping();

  Duration limit_{0};
  std::mutex mu_;
  std::set<int> running_;  // started, not yet reaped
  bool stopping_ = false;
  std::optional<std::chrono::steady_clock::time_point> passDeadline_;  // guarded by mu_
};

}  // namespace corvane
