// The sweep of the running containers' nat tables for the daemon's own chain. A pass rewrites
// the chains of the containers that its policies name and clears those that the pass before it
// wrote; the sweep finds the rest: chains that a daemon before this one wrote for a policy that
// has since left the file, or that an older file had --remove-rules miss.

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "common/log.h"
#include "firewall/firewall.h"
#include "iptables/own_chain.h"

namespace corvane::firewall {

void Orchestrator::sweepOwnChains(const Context& ctx, const std::set<int64_t>& kept,
                                  std::vector<std::string>* removed,
                                  std::vector<std::string>* left) {
  if (!removed && !sweepDue_.exchange(false)) return;
  const char* chain = iptables::kOwnPreroutingChain;
  Result<std::vector<docker::RunningContainer>> running = dockerClient_.RunningContainers(ctx);
  if (!running.ok()) {
    if (removed) {
      failf("FIREWALL: ERROR cannot sweep the running containers for chain {}: {}", chain,
            running.error());
    } else {
      sweepDue_.store(true);  // the next pass tries again
      Logf("FIREWALL: WARNING cannot sweep the running containers for chain {}: {}", chain,
           running.error());
    }
    return;
  }
  // A container that shares the namespace of one in `kept` (docker run --network container:X)
  // holds X's chain, which must stay; and each namespace needs looking at once only.
  std::set<NamespaceId> visited;
  for (int64_t pid : kept) {
    if (Result<NamespaceId> ns = namespaces_.NamespaceOf(pid); ns.ok()) visited.insert(ns.value());
  }
  std::vector<const docker::RunningContainer*> targets;
  std::vector<int64_t> pids;
  for (const docker::RunningContainer& c : running.value()) {
    if (kept.count(c.pid)) continue;
    // The host's tables are never swept: a container on the host's network is passed over, and
    // so is one whose namespace cannot be told apart from the daemon's.
    Result<bool> own = namespaces_.SharesOwn(c.pid);
    if (!own.ok() || own.value()) continue;
    Result<NamespaceId> ns = namespaces_.NamespaceOf(c.pid);
    if (!ns.ok() || !visited.insert(ns.value()).second) continue;
    targets.push_back(&c);
    pids.push_back(c.pid);
  }
  size_t chains = 0;
  iptablesMgr_.RemoveOwnChains(
      pids, "nat", "PREROUTING",
      [&](size_t i, const Status& s, const std::vector<std::string>& lines,
          const std::vector<std::string>& stays) {
        const docker::RunningContainer& c = *targets[i];
        if (removed && left) {
          for (const std::string& l : stays) {
            left->push_back(fmt::format("process {} nat (container {}): {}", c.pid, c.name, l));
          }
        }
        if (!s) {
          failf(
              "FIREWALL: ERROR removing chain {} from the nat table of process {} (container "
              "{}): {}",
              chain, c.pid, c.name, s.error());
          if (!removed) sweepDue_.store(true);
          return;
        }
        if (lines.empty()) return;  // none of ours there
        ++chains;
        if (!removed) {
          Logf("FIREWALL: removed chain {} from the nat table of process {} (container {})", chain,
               c.pid, c.name);
          return;
        }
        for (const std::string& l : lines) {
          removed->push_back(fmt::format("process {} nat (container {}): {}", c.pid, c.name, l));
        }
      });
  if (!removed) {
    Logf("FIREWALL: swept chain {} from the running containers: {} listed, {} removed", chain,
         targets.size(), chains);
  }
}

}  // namespace corvane::firewall
