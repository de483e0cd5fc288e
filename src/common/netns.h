#pragma once

#include <cstdint>

#include "common/error.h"

namespace corvane {

// Tells whether a process lives in the daemon's own network namespace: a rule meant for a
// container's namespace must never land in the host's.
class NetworkNamespaces {
 public:
  virtual ~NetworkNamespaces() = default;
  // True when process `pid` shares the caller's network namespace; an error when either
  // namespace cannot be looked at (the process is gone, /proc is not mounted).
  virtual Result<bool> SharesOwn(int64_t pid) const = 0;
};

// Compares /proc/PID/ns/net with /proc/self/ns/net by device and inode.
class SystemNetworkNamespaces final : public NetworkNamespaces {
 public:
  Result<bool> SharesOwn(int64_t pid) const override;
};

}  // namespace corvane
