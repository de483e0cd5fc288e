/*
 * Helpers for tests that watch work done on other threads: one captures log messages through the
 * process's log sink while it lives, the other waits for a condition by polling.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/log_messages_test.h"

namespace corvane::scheduler::testing {

// Collects the log's messages (without the date and source prefix) from any thread.
class LogLines {
 public:
  LogLines() {
    SetLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(LogMessage(line));
    });
  }
  // The sink holds a pointer to this object, so it is removed before the members it uses are
  // destroyed.
  ~LogLines() { SetLogSink(nullptr); }

  std::vector<std::string> All() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  int Count(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(std::count_if(
        lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Polls `pred` until it holds, at most `limit`.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so a condition met during the final sleep still counts.
  return pred();
}

}  // namespace corvane::scheduler::testing
