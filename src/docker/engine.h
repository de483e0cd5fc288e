#pragma once

#include <cstdint>
#include <string>

#include "common/context.h"
#include "common/duration.h"
#include "common/error.h"
#include "config/config.h"

namespace corvane::docker {

// What a reconciliation pass asks of the Docker Engine. Client is the real one; tests put a
// recording fake in its place.
class Engine {
 public:
  virtual ~Engine() = default;

  // A network named netCfg.NetworkName exists afterwards (created when missing).
  virtual Status EnsureNetwork(const Context& ctx, const config::NetworkConfig& netCfg) = 0;
  // Attaches the container to the network with the fixed IPv4 address `ip`.
  virtual Status ConnectContainer(const Context& ctx, const std::string& containerName,
                                  const std::string& networkName, const std::string& ip) = 0;
  // Returns once the container runs; an error when `timeout` (or ctx) ends first.
  virtual Status WaitForContainerRunning(const Context& ctx, const std::string& containerName,
                                         Duration timeout) = 0;
  // The process id of the running container's main process.
  virtual Result<int64_t> GetContainerPID(const Context& ctx, const std::string& containerName) = 0;
};

}  // namespace corvane::docker
