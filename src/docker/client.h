#pragma once

#include <memory>

#include "common/error.h"
#include "docker/engine.h"
#include "docker/env.h"
#include "docker/events.h"

namespace corvane::docker {

class ApiClient;

// The Docker Engine as the system uses it, over the Engine API. Made once at start; requests may
// come from any thread (a pass runs on one thread at a time), and Close() may come from another
// thread while a request is in progress. Nothing is cached, retried or logged here: each
// operation returns its error, which names the operation and its subject.
class Client final : public Engine, public EventStream {
 public:
  // Reads DOCKER_CERT_PATH, DOCKER_HOST and DOCKER_API_VERSION (and, for a TCP endpoint, the
  // proxy variables) from the process environment. Sends nothing: a daemon that is down shows in
  // the first request. Fails with "failed to create Docker client: <why>".
  //
  // The first call also sets up libcurl for the process and installs a do-nothing SIGPIPE
  // handler (unless SIGPIPE already has a handler), so that a daemon that closes its end can't
  // end the process. Call it before the process starts threads of its own.
  static Result<std::unique_ptr<Client>> NewClient();
  // The same with another environment (tests).
  static Result<std::unique_ptr<Client>> NewClient(const EnvLookup& getenv);

  ~Client() override;

  // Releases the idle connections; a request in progress goes on undisturbed, and a later request
  // opens a new connection. Always succeeds.
  Status Close();

  Result<std::string> EnsureNetwork(const Context& ctx,
                                    const config::NetworkConfig& netCfg) override;
  Status ConnectContainer(const Context& ctx, const std::string& containerName,
                          const std::string& networkName, const std::string& ip,
                          const std::string& containerId) override;
  // The same, naming the container by its name.
  Status ConnectContainer(const Context& ctx, const std::string& containerName,
                          const std::string& networkName, const std::string& ip) {
    return ConnectContainer(ctx, containerName, networkName, ip, "");
  }
  // One inspection at once, then one every 500 ms on a fixed grid from the call, for as long as
  // the container is "created" or "restarting"; failed inspections are ignored. "timeout
  // waiting for container <name> to be running" when `timeout` passes or ctx ends first, and at
  // once when timeout <= 0, ctx has ended, the Engine answers that there is no such container,
  // or the container is in another state (exited, dead: nothing will start it). An answer whose
  // Name is not "/" + the name and whose Id is not the name is another container's (the Engine
  // takes an ID's unique prefix for a missing name): the wait ends at once with `identified`
  // set to "the Docker Engine answered with container <its name> (ID <its id>) for the name
  // <name>, which is neither that container's name nor its full ID", and nothing seen.
  ContainerWait WaitForContainerRunning(const Context& ctx, const std::string& containerName,
                                        Duration timeout) override;
  // "failed to inspect container <name>: <why>", where another container's answer (as for the
  // wait) is a why; "container <name> is not running".
  Result<int64_t> GetContainerPID(const Context& ctx, const std::string& containerName,
                                  const std::string& containerId) override;
  Result<int64_t> GetContainerPID(const Context& ctx, const std::string& containerName) {
    return GetContainerPID(ctx, containerName, "");
  }
  // GET /info. "failed to read the Docker Engine's firewall backend: <why>".
  Result<std::string> FirewallBackend(const Context& ctx) override;
  // GET /containers/json of the running ones, then an inspection of each that the list gives
  // no process for. "failed to list running containers: <why>", or "failed to inspect
  // container <name>: <why>" for an inspection that fails other than by the container's absence.
  Result<std::vector<RunningContainer>> RunningContainers(const Context& ctx) override;

  // "failed to follow container events: <why>" when the subscription fails or ends, "failed to
  // read container events: <why>" when the stream sends something that is not an event.
  Status FollowEvents(const Context& ctx, const std::function<void()>& onOpen,
                      const std::function<void(const Event&)>& onEvent) override;

  // The API version that requests carry now (tests).
  std::string APIVersion() const;

 private:
  explicit Client(std::unique_ptr<ApiClient> cli);

  std::unique_ptr<ApiClient> cli_;
};

}  // namespace corvane::docker
