#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "common/log.h"
#include "config/config.h"
#include "docker/engine.h"
#include "iptables/packet_filter.h"
#include "resolver/resolver.h"

namespace corvane::firewall {

// How long a pass waits for each container to run before it attaches it anyway.
inline constexpr Duration kContainerWaitTimeout = std::chrono::seconds(10);

// Brings the host in line with one configuration model in a single pass: IPv4 forwarding on,
// the networks present, the containers attached with their fixed addresses, every policy turned
// into iptables rules. A pass never stops early: each failure is logged and the pass moves on.
// It only adds; nothing that has left the file is removed. Passes must not overlap.
class Orchestrator {
 public:
  // How the policy phase changes the packet filter: one program run at a time for each rule,
  // or, for each chain, one listing and one transaction (falling back to the rules one by one
  // for a chain whose transaction fails).
  enum class RuleApply { kPerRule, kBatch };

  // Holds the two shared objects (which must outlive it) and a new Resolver over `cfg`.
  Orchestrator(docker::Engine& dockerClient, iptables::PacketFilter& iptablesMgr,
               config::ConfigPtr cfg, RuleApply ruleApply = RuleApply::kPerRule);

  // One full pass over `cfg` (not null) under `ctx`. Returns how many of its steps failed (its
  // ERROR lines). The containers named in `startedFirst` (which have just started) get their
  // addresses and their DNAT rules first, so that they need not wait for the rest of the file;
  // the full pass follows as usual.
  int ReconcileAll(const Context& ctx, const config::ConfigPtr& cfg,
                   const std::set<std::string>& startedFirst = {});

 private:
  void reconcileNetworks(const Context& ctx, const config::NetworksConfig& cfg);
  // `only` set: the entries of these containers alone.
  void reconcileIPs(const Context& ctx, const config::NetworksConfig& cfg,
                    const std::set<std::string>* only = nullptr);
  // The addresses and DNAT rules of the started containers, ahead of the full pass.
  void reconcileStarted(const Context& ctx, const config::NetworksConfig& cfg,
                        const std::set<std::string>& started);
  void reconcilePolicies(const Context& ctx, const config::NetworksConfig& cfg);
  void applyForwardRule(const config::PolicyConfig& policy, const std::string& proto,
                        const std::string& port, const std::string& comment);
  void applyNATRule(const Context& ctx, const config::PolicyConfig& policy,
                    const std::string& proto, const std::string& port, const std::string& comment);
  // One address for a policy endpoint, or the empty text.
  std::string resolveIP(const std::string& name);
  // Logs a failed step of the pass and counts it.
  template <typename... Args>
  void failf(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    ++failedSteps_;
    Logf(f, std::forward<Args>(args)...);
  }
  // Places the rule at once (per rule), or keeps it for its chain's transaction (batch).
  void applyRule(int64_t pid, const std::string& table, const std::string& chain,
                 iptables::RuleStep step);
  // The per-rule operation for `step`, its failure logged as the policy's own.
  void applyRuleNow(int64_t pid, const iptables::RuleStep& step);
  // Runs the transactions of the rules kept by applyRule.
  void applyBatches();

  docker::Engine& dockerClient_;
  iptables::PacketFilter& iptablesMgr_;
  resolver::Resolver resolver_;
  int failedSteps_ = 0;  // of the pass under way
  RuleApply ruleApply_;
  std::vector<iptables::RuleBatch> batches_;  // during a batch policy phase, in first-use order
};

std::unique_ptr<Orchestrator> NewOrchestrator(
    docker::Engine& dockerClient, iptables::PacketFilter& iptablesMgr, config::ConfigPtr cfg,
    Orchestrator::RuleApply ruleApply = Orchestrator::RuleApply::kPerRule);

// The network_name of the first network entry whose subnet holds the address `ip`, or the
// empty text. Entries whose subnet does not parse are skipped; a text that is not an address
// finds nothing.
std::string findNetworkForIP(const config::NetworksConfig& cfg, std::string_view ip);

}  // namespace corvane::firewall
