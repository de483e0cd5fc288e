#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "common/error.h"
#include "config/config.h"

namespace corvane::docker {

// One network a container is on, as far as its routes go.
struct EndpointRoute {
  std::string address;      // the address the container has on it now
  std::string gateway;      // "" while the container does not run
  std::string ipv6Gateway;  // "" without IPv6
  int64_t gwPriority = 0;   // the gateway priority (Engine 28 on; 0 before)
};

// What an inspection showed of a container.
struct ContainerInfo {
  bool running = false;
  // The address the container has on each network it is attached to, by network name: the
  // fixed address it was given, or failing that the one it has now; "" when neither is known
  // (a stopped container attached without a fixed address).
  std::map<std::string, std::string> networks;
  // The same networks, with what decides which of them carries the default route.
  std::map<std::string, EndpointRoute> routes;
};

// How a wait for a running container ended.
struct ContainerWait {
  Status running;                         // the timeout error when the container did not run
  std::optional<ContainerInfo> lastSeen;  // the last inspection that succeeded, if any
  // The container's full ID, from that inspection: every later request about it names it so,
  // since the Engine takes an ID's unique prefix for a name that matches no container. "" when
  // there is none.
  std::string id;
  // An error when the Engine answered for the name with another container (one whose ID
  // begins with the name): nothing may be done to that one, and nothing is seen of it.
  Status identified;
};

// A container that runs, with its main process.
struct RunningContainer {
  std::string name;  // without the leading "/"; the id when the Engine gives no name
  int64_t pid = 0;
};

// What a reconciliation pass asks of the Docker Engine. Client is the real one; tests put a
// recording fake in its place.
class Engine {
 public:
  virtual ~Engine() = default;

  // A network named netCfg.NetworkName exists afterwards (created when missing). The value is
  // empty, or says how a network that existed differs from the entry's subnet and gateway: it
  // is left as it is.
  virtual Result<std::string> EnsureNetwork(const Context& ctx,
                                            const config::NetworkConfig& netCfg) = 0;
  // Attaches the container to the network with the fixed IPv4 address `ip`. The request names
  // it by `containerId`, the full ID that an inspection gave, or by its name when that is "".
  virtual Status ConnectContainer(const Context& ctx, const std::string& containerName,
                                  const std::string& networkName, const std::string& ip,
                                  const std::string& containerId) = 0;
  // Returns once the container runs, or with the timeout error when `timeout` (or ctx) ends
  // first, or at once when the container is not coming (no such container, or stopped with no
  // restart pending); either way with what the last inspection showed. An answer for another
  // container than the one named ends it at once too, with `identified` set.
  virtual ContainerWait WaitForContainerRunning(const Context& ctx,
                                                const std::string& containerName,
                                                Duration timeout) = 0;
  // The process id of the running container's main process, as the Engine gives it: the caller
  // checks that it is a live process in a namespace of its own. The inspection names the
  // container by `containerId` when it is not "", as for the attach.
  virtual Result<int64_t> GetContainerPID(const Context& ctx, const std::string& containerName,
                                          const std::string& containerId) = 0;
  // The Engine's firewall backend ("iptables", "nftables"); "" when the Engine does not say.
  virtual Result<std::string> FirewallBackend(const Context& ctx) = 0;
  // Every container that runs now, with its main process, in the Engine's order. A container
  // that stops or goes while it is being asked about is left out.
  virtual Result<std::vector<RunningContainer>> RunningContainers(const Context& ctx) = 0;
};

}  // namespace corvane::docker
