#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/duration.h"
#include "common/log.h"
#include "common/netns.h"
#include "config/config.h"
#include "conntrack/conntrack.h"
#include "conntrack/flow.h"
#include "docker/engine.h"
#include "firewall/default_route.h"
#include "iptables/packet_filter.h"
#include "plan/plan.h"
#include "resolver/resolver.h"

namespace corvane::firewall {

// How long a pass waits for each container to run before it attaches it anyway.
inline constexpr Duration kContainerWaitTimeout = std::chrono::seconds(10);

// What a pass logs, after "ERROR ", while the Engine filters with its nftables backend.
inline constexpr const char* kNftablesBackendProblem =
    "Docker uses its nftables firewall backend: rules in iptables cannot allow what it drops; "
    "start the Docker Engine with its iptables backend (\"firewall-backend\": \"iptables\" in "
    "daemon.json, or dockerd --firewall-backend=iptables)";

// Brings the host in line with one configuration model in a single pass: IPv4 forwarding on,
// the networks present, the containers attached with their fixed addresses, every policy turned
// into iptables rules. A pass never stops early: each failure is logged and the pass moves on.
// It only adds; nothing that has left the file is removed. Passes must not overlap.
class Orchestrator {
 public:
  // How the policy phase changes the packet filter: one program run at a time for each rule,
  // or, for each chain, one listing and one transaction (falling back to the rules one by one
  // for a chain whose transaction fails).
  // Or, with own chains, each target's own chain of each table rewritten whole in one
  // transaction, so that the rules of a policy that left the file go with it.
  enum class RuleApply { kPerRule, kBatch, kOwnChains };

  // Holds the two shared objects (which must outlive it) and a new Resolver over `cfg`.
  // `namespaces` (null: the real /proc) tells whether a container's process is in the daemon's
  // own network namespace; it must outlive the Orchestrator. With own chains, `connections`
  // (null: none) ends the open connections of the flows a pass revokes; it must outlive the
  // Orchestrator too.
  Orchestrator(docker::Engine& dockerClient, iptables::PacketFilter& iptablesMgr,
               config::ConfigPtr cfg, RuleApply ruleApply = RuleApply::kPerRule,
               const NetworkNamespaces* namespaces = nullptr,
               conntrack::ConnectionTable* connections = nullptr);

  // One full pass over `cfg` (not null) under `ctx`. Returns how many of its steps failed (its
  // ERROR lines). The containers named in `startedFirst` (which have just started) get their
  // addresses and their DNAT rules first, so that they need not wait for the rest of the file;
  // the full pass follows as usual.
  int ReconcileAll(const Context& ctx, const config::ConfigPtr& cfg,
                   const std::set<std::string>& startedFirst = {});

  // Takes out what passes over `cfg` placed: the own chains and their jumps on the host and in
  // the running containers that the file's DNAT policies name, our nat chain in any other
  // running container (what passes over an older file left), and the exact copies of the
  // file's rules in the shared chains. Changes nothing else: no network, attachment or other
  // rule. `removed` gets one line for each thing that went, `left` (when given) one for each
  // thing that stays although it looks like ours, saying why; returns how many steps failed.
  int RemoveRules(const Context& ctx, const config::ConfigPtr& cfg,
                  std::vector<std::string>& removed, std::vector<std::string>* left = nullptr);

  // The Engine may have restarted with other settings: the next pass reads its firewall
  // backend again, looks again which iptables flavour holds Docker's rules, and with own chains
  // sweeps the containers again (see sweepOwnChains). Safe from any thread; the first pass does
  // all three anyway.
  void EngineReconnected() {
    firewallBackendDue_.store(true);
    flavourDue_.store(true);
    sweepDue_.store(true);
  }
  // Every later pass ends at `limit` after its start on `clock` (zero: no end): no step begins
  // and no iptables command starts after it, and what was left undone is logged as one ERROR.
  // `clock` must outlive the Orchestrator. Call before the first pass.
  void SetPassDeadline(Duration limit, const Clock& clock) {
    passLimit_ = limit;
    clock_ = &clock;
  }
  // What the latest look at the iptables flavours found wrong, for the service's status line; ""
  // when nothing is. Call between passes, on the thread that runs them.
  const std::string& FlavourProblem() const { return flavourProblem_; }
  // Whether the latest pass left steps undone, for its deadline or for want of an iptables
  // flavour: the next pass should not wait for a trigger. Call between passes.
  bool LastPassIncomplete() const { return incomplete_; }
  // What is wrong with the Engine as the latest pass saw it, for the service's status line;
  // "" when nothing is. Call between passes, on the thread that runs them.
  std::string EngineProblem() const;

  // How many rules the latest full pass planned: for a forward policy the stateful rule, its
  // accept and its raw accepts (only where the Engine drops in raw), for a DNAT policy its rule;
  // placed, already there or failed alike, and no deletion of a retired shape. Call between
  // passes.
  int RulesLastPass() const { return rulesPlanned_; }

  // Called on the pass's thread after each address entry ("addresses") and each policy
  // ("policies") of a pass, with how many of the phase are done and its size; it should
  // return at once. Set before the first pass.
  using Progress = std::function<void(std::string_view phase, size_t done, size_t total)>;
  void SetProgress(Progress progress) { progress_ = std::move(progress); }

 private:
  // A container that the file names as a forward source, whose default route leaves from
  // another network than the file's.
  struct RouteTrap {
    std::string container;
    std::string fileAddress;
    std::string fileNetwork;
    DefaultRoute route;
  };

  // Reads the Engine's firewall backend when due, and logs when it is one the rules can't serve.
  void checkFirewallBackend(const Context& ctx);
  // Looks again where Docker's rules are when due or while no flavour is chosen, and logs it.
  void checkFlavour();
  // Whether the pass's deadline has come; a step that is not begun for it is counted.
  bool outOfTime(int steps = 1);
  // Whether rules may be written: a flavour is chosen. Counts the pass as incomplete if not.
  bool flavourChosen(size_t policies);
  // Notes a trap when the container's default route, once attached to `networkName`, does not
  // go through that network.
  void noteDefaultRoute(const config::NetworksConfig& cfg, const std::string& container,
                        const std::string& ip, const std::string& networkName,
                        const docker::ContainerInfo& seen, bool attachedNow);
  void reconcileNetworks(const Context& ctx, const config::NetworksConfig& cfg);
  // `only` set: the entries of these containers alone.
  void reconcileIPs(const Context& ctx, const config::NetworksConfig& cfg,
                    const std::set<std::string>* only = nullptr);
  // The addresses and DNAT rules of the started containers, ahead of the full pass.
  void reconcileStarted(const Context& ctx, const config::NetworksConfig& cfg,
                        const std::set<std::string>& started);
  void reconcilePolicies(const Context& ctx, const config::NetworksConfig& cfg);
  // The process of the container `selector`, as the Engine reports it, and whether it is a
  // live process in the daemon's own network namespace.
  plan::ContainerProcess askEngine(const Context& ctx, const std::string& selector);
  // Completes the policy's plan with the Engine's answer where it needs one, logs what the plan
  // says, and places or keeps its rules.
  void placePolicy(const Context& ctx, const config::NetworksConfig& cfg, plan::PolicyPlan plan);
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
  // Rewrites the own chains: the host's three always (a chain may have lost all its rules),
  // the containers' of this pass and of the one before.
  void applyOwnChains();
  // Takes our nat chain and its jump out of every running container outside `kept`, save the
  // ones in the daemon's own network namespace or in the namespace of one in `kept`: what a
  // daemon before this one wrote for a file that has changed since. After a pass (`removed`
  // null) only when due, each removal logged and then how many containers it listed; for
  // RemoveRules always, each removal in `removed` and what stays in `left`. The listings run as
  // the filter allows (several containers at once, for the real one).
  void sweepOwnChains(const Context& ctx, const std::set<int64_t>& kept,
                      std::vector<std::string>* removed = nullptr,
                      std::vector<std::string>* left = nullptr);
  // Ends the connections of the flows that the chains held after the pass before and that no
  // chain of `chains` admits now (`written`: which of them this pass wrote; one whose write
  // failed keeps its rules of before, and with them its flows).
  void endRevokedFlows(const std::vector<iptables::OwnChain>& chains,
                       const std::vector<bool>& written);
  // Writes the containers' own chains of the rules gathered so far, and no host chain: the
  // started containers' part of a pass, which the full pass then completes.
  void applyContainerOwnChains();
  // The own chain of each host table with no rules, and of each container that the rules kept
  // by applyRule name, with theirs.
  std::vector<iptables::OwnChain> ownChainsOfRules();
  // The host's forwarding chain of the iptables flavour chosen at start.
  std::string forwardChain() const;

  docker::Engine& dockerClient_;
  iptables::PacketFilter& iptablesMgr_;
  resolver::Resolver resolver_;
  int failedSteps_ = 0;   // of the pass under way
  int rulesPlanned_ = 0;  // of the pass under way
  Progress progress_;
  RuleApply ruleApply_;
  bool collecting_ = false;  // the policy phase only gathers its rules (RemoveRules)
  std::vector<iptables::RuleBatch> batches_;  // during a batch policy phase, in first-use order
  std::set<int64_t> ownChainPids_;  // the containers whose own nat chain the last pass wrote
  // The flows that our own chains admit as the last pass left them.
  std::vector<conntrack::Flow> flowsInForce_;
  conntrack::ConnectionTable* connections_;
  // The containers whose own nat chain the pass wrote or cleared: the sweep passes them over.
  std::set<int64_t> writtenOrCleared_;
  std::atomic<bool> firewallBackendDue_{true};
  std::atomic<bool> sweepDue_{true};    // the next own-chain pass sweeps the containers
  std::atomic<bool> flavourDue_{true};  // the next pass looks for Docker's rules
  Duration passLimit_{0};               // zero: passes have no deadline
  const Clock* clock_ = &SteadyClock();
  std::optional<Clock::TimePoint> deadline_;     // of the pass under way
  int stepsNotDone_ = 0;                         // of the pass under way, for its deadline
  bool incomplete_ = false;                      // the latest pass left steps undone
  std::string flavourProblem_;                   // as the latest look at the flavours found it
  std::string firewallBackend_;                  // as last read; "" unknown or not said
  std::map<std::string, RouteTrap> routeTraps_;  // of the pass under way, by file address
  // The full IDs of the containers that the pass under way found by their names, by name: its
  // later requests about them name them so.
  std::map<std::string, std::string> containerIds_;
  // What Docker's rules said of its bridges at the last listing that succeeded.
  iptables::DockerBridges bridges_;
  size_t currentPolicy_ = 0;  // the index of the policy being worked on
  size_t policyCount_ = 0;    // how many policies the pass under way has
  SystemNetworkNamespaces systemNamespaces_;
  const NetworkNamespaces& namespaces_;
};

std::unique_ptr<Orchestrator> NewOrchestrator(
    docker::Engine& dockerClient, iptables::PacketFilter& iptablesMgr, config::ConfigPtr cfg,
    Orchestrator::RuleApply ruleApply = Orchestrator::RuleApply::kPerRule,
    const NetworkNamespaces* namespaces = nullptr,
    conntrack::ConnectionTable* connections = nullptr);

// The network_name of the first network entry whose subnet holds the address `ip`, or the
// empty text. Entries whose subnet does not parse are skipped; a text that is not an address
// finds nothing.
std::string findNetworkForIP(const config::NetworksConfig& cfg, std::string_view ip);

}  // namespace corvane::firewall
