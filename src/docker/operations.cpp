// The operations that a reconciliation pass asks of the Docker Engine.

#include <algorithm>

#include "common/ticker.h"
#include "config/address.h"
#include "docker/api_client.h"
#include "docker/bodies.h"
#include "docker/client.h"
#include "docker/text.h"

namespace corvane::docker {
namespace {

constexpr auto kInspectPeriod = std::chrono::milliseconds(500);
// Longer waits are taken as this long, so that the deadline can't overflow the clock.
constexpr Duration kLongestWait = std::chrono::hours(24 * 365 * 100);

// Whether a container that does not run yet may still start by itself: one that was made and
// is being started, or that Docker restarts by its restart policy. "" is an Engine that does
// not say, which is waited for as before.
bool mayStart(const std::string& status) {
  return status == "created" || status == "restarting" || status.empty();
}

// The container's own name in a list entry: the one without a link's "/" inside (a linked
// container is also listed as "/other/alias"), else the first, else the id.
std::string summaryName(const ContainerSummary& c) {
  for (const std::string& n : c.names) {
    std::string_view name = n;
    if (name.starts_with('/')) name.remove_prefix(1);
    if (!name.empty() && name.find('/') == std::string_view::npos) return std::string(name);
  }
  if (!c.names.empty()) return c.names.front();
  return c.id;
}

// Whether the inspected container is the one that `asked` names: by its name (the Engine
// writes "/NAME") or by its full ID. The Engine answers a name that matches no container with
// the container whose ID begins with it, if only one does; that one is not the file's.
Status sameContainer(const ContainerState& state, std::string_view asked) {
  asked = TrimSpace(asked);  // as the request sent it
  const std::string name = asked.starts_with('/') ? std::string(asked) : "/" + std::string(asked);
  if (state.name == name || (!state.id.empty() && state.id == asked)) return Status();
  std::string_view shown = state.name;
  if (shown.starts_with('/')) shown.remove_prefix(1);
  return Errorf(
      "the Docker Engine answered with container {} (ID {}) for the name {}, which is neither "
      "that container's name nor its full ID",
      shown.empty() ? "(no name)" : shown, state.id.empty() ? "(none)" : state.id, asked);
}

// How an existing network differs from the entry: "" when one of its pools has the entry's
// subnet and, where both say one, its gateway; also when the entry's own values do not parse or
// the Engine names no pool, since then there is nothing to compare.
std::string differences(const NetworkSummary& existing, const config::NetworkConfig& netCfg) {
  Result<config::IPNetwork> subnet = config::ParseIPNetwork(netCfg.Subnet);
  std::optional<config::IPAddress> gateway = config::ParseIPAddress(netCfg.Gateway);
  if (!subnet.ok() || (!netCfg.Gateway.empty() && !gateway) || existing.pools.empty()) return "";
  std::string has;
  for (const auto& [poolSubnet, poolGateway] : existing.pools) {
    Result<config::IPNetwork> s = config::ParseIPNetwork(poolSubnet);
    std::optional<config::IPAddress> g = config::ParseIPAddress(poolGateway);
    if (s.ok() && s.value() == subnet.value() && (!gateway || !g || *g == *gateway)) return "";
    has += fmt::format("{}subnet {}, gateway {}", has.empty() ? "" : " and ",
                       poolSubnet.empty() ? "(none)" : poolSubnet,
                       poolGateway.empty() ? "(none)" : poolGateway);
  }
  return fmt::format(
      "Docker network {} has {}, not the file's subnet {}, gateway {}; a pass never changes an "
      "existing network: to have it made as the file says, disconnect its containers and remove "
      "it (docker network rm {}), and the next pass creates it",
      existing.name, has, subnet.value().String(),
      netCfg.Gateway.empty() ? "(none)" : netCfg.Gateway, existing.name);
}

}  // namespace

Result<std::string> Client::EnsureNetwork(const Context& ctx, const config::NetworkConfig& netCfg) {
  const std::string& name = netCfg.NetworkName;
  auto networks = cli_->NetworkList(ctx, name);
  if (!networks.ok()) {
    return Wrapf(networks.error(), "failed to list networks: {}", networks.error());
  }
  // The filter also matches parts of names; only the exact name counts.
  for (const NetworkSummary& n : networks.value()) {
    if (n.name == name) return differences(n, netCfg);
  }
  auto subnet = config::ParseIPNetwork(netCfg.Subnet);
  if (!subnet.ok()) {
    return Wrapf(subnet.error(), "failed to parse subnet {}: {}", netCfg.Subnet, subnet.error());
  }
  auto gateway = config::ParseIPAddress(netCfg.Gateway);
  if (!gateway) return Errorf("failed to parse gateway IP {}", netCfg.Gateway);
  if (Status st = cli_->NetworkCreate(ctx, name, subnet.value().String(), gateway->String());
      !st.ok()) {
    return Wrapf(st.error(), "failed to create network {}: {}", name, st.error());
  }
  return std::string();
}

Status Client::ConnectContainer(const Context& ctx, const std::string& containerName,
                                const std::string& networkName, const std::string& ip,
                                const std::string& containerId) {
  const std::string& container = containerId.empty() ? containerName : containerId;
  if (Status st = cli_->NetworkConnect(ctx, networkName, container, ip); !st.ok()) {
    return Wrapf(st.error(), "failed to connect container {} to network {}: {}", containerName,
                 networkName, st.error());
  }
  return Status();
}

ContainerWait Client::WaitForContainerRunning(const Context& ctx, const std::string& containerName,
                                              Duration timeout) {
  const Context waitCtx = Context::WithTimeout(ctx, std::min(timeout, kLongestWait));
  struct Release {
    const Context& c;
    ~Release() { c.Cancel(); }
  } release{waitCtx};
  // One inspection at once, then more on a fixed grid; one that outlasts a tick is followed by
  // one more at once.
  ContainerWait wait;
  Ticker ticker(kInspectPeriod);
  while (!waitCtx.Done()) {
    // A failed inspection (daemon down, no answer) only means: not yet. A container that does
    // not exist, or that has stopped for good, is not waited for.
    bool missing = false;
    auto state = cli_->ContainerInspect(waitCtx, containerName, &missing);
    if (state.ok()) {
      if (Status same = sameContainer(state.value(), containerName); !same) {
        wait = ContainerWait{};  // what an earlier inspection showed is no longer the name's
        wait.identified = same;
        break;
      }
      wait.lastSeen =
          ContainerInfo{state.value().running, state.value().networks, state.value().routes};
      wait.id = state.value().id;
      if (state.value().running) return wait;
      if (!mayStart(state.value().status)) break;
    } else if (missing) {
      break;
    }
    if (waitCtx.WaitUntil(ticker.NextDue())) break;
    ticker.Take(std::max(Ticker::Clock::now(), ticker.NextDue()));
  }
  wait.running = Errorf("timeout waiting for container {} to be running", containerName);
  return wait;
}

Status Client::FollowEvents(const Context& ctx, const std::function<void()>& onOpen,
                            const std::function<void(const Event&)>& onEvent) {
  JsonObjectSplitter splitter;
  Status unreadable;  // what made the daemon's side end the stream
  auto onData = [&](std::string_view data) {
    std::vector<std::string> objects;
    if (Status s = splitter.Feed(data, objects); !s) {
      unreadable = s;
      return false;
    }
    for (const std::string& object : objects) {
      auto ev = DecodeEvent(object);
      if (!ev.ok()) {
        unreadable = ev.error();
        return false;
      }
      onEvent(ev.value());
    }
    return true;
  };
  Status st = cli_->Events(ctx, EventFilter(), onOpen, onData);
  if (!unreadable) {
    return Wrapf(unreadable.error(), "failed to read container events: {}", unreadable.error());
  }
  if (!st) return Wrapf(st.error(), "failed to follow container events: {}", st.error());
  return Errorf("failed to follow container events: the Docker daemon ended the stream");
}

Result<std::string> Client::FirewallBackend(const Context& ctx) {
  auto driver = cli_->FirewallBackend(ctx);
  if (!driver.ok()) {
    return Wrapf(driver.error(), "failed to read the Docker Engine's firewall backend: {}",
                 driver.error());
  }
  return driver;
}

Result<std::vector<RunningContainer>> Client::RunningContainers(const Context& ctx) {
  auto list = cli_->ContainerList(ctx, RunningFilter());
  if (!list.ok()) {
    return Wrapf(list.error(), "failed to list running containers: {}", list.error());
  }
  std::vector<RunningContainer> running;
  for (const ContainerSummary& c : list.value()) {
    RunningContainer r{summaryName(c), c.pid};
    if (r.pid <= 0) {
      if (r.name.empty()) {
        return Errorf("failed to list running containers: an entry has neither id nor name");
      }
      // Asked by id when there is one: a name can pass to another container in the meantime.
      bool missing = false;
      auto state = cli_->ContainerInspect(ctx, c.id.empty() ? r.name : c.id, &missing);
      if (!state.ok()) {
        if (missing) continue;  // removed since the list
        return Wrapf(state.error(), "failed to inspect container {}: {}", r.name, state.error());
      }
      if (!state.value().running || state.value().pid <= 0) continue;  // stopped since the list
      r.pid = state.value().pid;
    }
    running.push_back(std::move(r));
  }
  return running;
}

Result<int64_t> Client::GetContainerPID(const Context& ctx, const std::string& containerName,
                                        const std::string& containerId) {
  const std::string& container = containerId.empty() ? containerName : containerId;
  auto state = cli_->ContainerInspect(ctx, container);
  if (!state.ok()) {
    return Wrapf(state.error(), "failed to inspect container {}: {}", containerName, state.error());
  }
  if (Status same = sameContainer(state.value(), container); !same) {
    return Wrapf(same.error(), "failed to inspect container {}: {}", containerName, same.error());
  }
  if (!state.value().running) return Errorf("container {} is not running", containerName);
  return state.value().pid;
}

}  // namespace corvane::docker
