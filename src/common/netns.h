#pragma once

#include <compare>
#include <cstdint>

#include "common/error.h"

namespace corvane {

// Names one network namespace: two processes share one exactly when their ids are equal.
struct NamespaceId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const NamespaceId&) const = default;
  auto operator<=>(const NamespaceId&) const = default;
};

// Tells whether a process lives in the daemon's own network namespace: a rule meant for a
// container's namespace must never land in the host's.
class NetworkNamespaces {
 public:
  virtual ~NetworkNamespaces() = default;
  // True when process `pid` shares the caller's network namespace; an error when either
  // namespace cannot be looked at (the process is gone, /proc is not mounted).
  virtual Result<bool> SharesOwn(int64_t pid) const = 0;
  // The network namespace of process `pid`; an error as for SharesOwn.
  virtual Result<NamespaceId> NamespaceOf(int64_t pid) const = 0;
};

// Compares /proc/PID/ns/net with /proc/self/ns/net by device and inode.
class SystemNetworkNamespaces final : public NetworkNamespaces {
 public:
  Result<bool> SharesOwn(int64_t pid) const override;
  Result<NamespaceId> NamespaceOf(int64_t pid) const override;
};

}  // namespace corvane
