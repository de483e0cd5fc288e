#include "notify/notifier.h"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include <cstring>
#include <ctime>

namespace corvane::notify {
namespace {

// One state assignment; the environment is kept, so later calls reach the same socket.
Status send(const std::string& state) {
  int r = sd_notify(0, state.c_str());
  if (r >= 0) return {};
  return Errorf("failed to notify the service manager ({}): {}", state, std::strerror(-r));
}

}  // namespace

Status SystemdNotifier::Ready() { return send("READY=1"); }

Status SystemdNotifier::Stopping() { return send("STOPPING=1"); }

// A status line must stay one line: a newline would start another assignment.
Status SystemdNotifier::SetStatus(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return send("STATUS=" + line);
}

Status SystemdNotifier::ExtendTimeout(Duration more) {
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(more).count();
  return send(fmt::format("EXTEND_TIMEOUT_USEC={}", usec));
}

std::unique_ptr<ServiceNotifier> NewSystemdNotifier() {
  return std::make_unique<SystemdNotifier>();
}

std::string FormatPassStatus(std::chrono::system_clock::time_point ended, Duration took,
                             int failedSteps) {
  std::time_t t = std::chrono::system_clock::to_time_t(ended);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &utc);
  return fmt::format("last pass ended {} UTC, took {}, {} failed {}", when, FormatDuration(took),
                     failedSteps, failedSteps == 1 ? "step" : "steps");
}

}  // namespace corvane::notify
