#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/error.h"

namespace corvane::notify {

// Tells the service manager how the daemon is doing: ready, stopping, and a one-line status
// that `systemctl status` shows. Called by the pass scheduler only, one call at a time.
class ServiceNotifier {
 public:
  virtual ~ServiceNotifier() = default;
  // Start-up is done: the first pass has ended and the triggers run.
  virtual Status Ready() = 0;
  // The orderly stop has begun.
  virtual Status Stopping() = 0;
  // A new status line, e.g. FormatPassStatus's.
  virtual Status SetStatus(std::string_view text) = 0;
  // Start-up goes on and makes progress: the start time limit is `more` from now, whatever
  // it was.
  virtual Status ExtendTimeout(Duration more) = 0;
};

// Sends to the socket named by NOTIFY_SOCKET (a path, or "@name" for an abstract one) through
// libsystemd's sd_notify. Without NOTIFY_SOCKET, as when not started by systemd, every call does
// nothing and succeeds. A failed send comes back as "failed to notify the service manager (TEXT):
// WHY".
class SystemdNotifier final : public ServiceNotifier {
 public:
  Status Ready() override;
  Status Stopping() override;
  Status SetStatus(std::string_view text) override;
  Status ExtendTimeout(Duration more) override;
};

std::unique_ptr<ServiceNotifier> NewSystemdNotifier();

// The status after a pass: "last pass ended 2026-12-20 14:03:07 UTC, took 1.2s, 0 failed steps".
// The time is in UTC, to the second; the span in the duration text form; "1 failed step" in the
// singular.
std::string FormatPassStatus(std::chrono::system_clock::time_point ended, Duration took,
                             int failedSteps);

}  // namespace corvane::notify
