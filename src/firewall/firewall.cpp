#include "firewall/firewall.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <variant>

#include "common/log.h"
#include "common/quote.h"
#include "config/address.h"
#include "plan/plan.h"

namespace corvane::firewall {
namespace {

// Whether two address texts name the same address ("10.1.0.7" and an IPv4-mapped form alike).
bool sameAddress(const std::string& a, const std::string& b) {
  auto x = config::ParseIPAddress(a);
  auto y = config::ParseIPAddress(b);
  if (!x || !y) return a == b;
  return x->String() == y->String();
}

}  // namespace

Orchestrator::Orchestrator(docker::Engine& dockerClient, iptables::PacketFilter& iptablesMgr,
                           config::ConfigPtr cfg, RuleApply ruleApply,
                           const NetworkNamespaces* namespaces,
                           conntrack::ConnectionTable* connections)
    : dockerClient_(dockerClient),
      iptablesMgr_(iptablesMgr),
      resolver_(resolver::NewResolver(std::move(cfg))),
      ruleApply_(ruleApply),
      connections_(connections),
      namespaces_(namespaces ? *namespaces : systemNamespaces_) {}

std::unique_ptr<Orchestrator> NewOrchestrator(docker::Engine& dockerClient,
                                              iptables::PacketFilter& iptablesMgr,
                                              config::ConfigPtr cfg,
                                              Orchestrator::RuleApply ruleApply,
                                              const NetworkNamespaces* namespaces,
                                              conntrack::ConnectionTable* connections) {
  return std::make_unique<Orchestrator>(dockerClient, iptablesMgr, std::move(cfg), ruleApply,
                                        namespaces, connections);
}

int Orchestrator::ReconcileAll(const Context& ctx, const config::ConfigPtr& cfg,
                               const std::set<std::string>& startedFirst) {
  resolver_.SetConfig(cfg);
  containerIds_.clear();
  deadline_.reset();
  if (passLimit_ > Duration::zero()) deadline_ = clock_->Now() + passLimit_;
  iptablesMgr_.SetDeadline(deadline_, *clock_);
  stepsNotDone_ = 0;
  incomplete_ = false;
  if (!startedFirst.empty()) reconcileStarted(ctx, *cfg, startedFirst);
  // The full pass repeats every step of the first part, so its count alone is the pass's.
  failedSteps_ = 0;
  rulesPlanned_ = 0;
  Logf("FIREWALL: starting full reconciliation");
  routeTraps_.clear();
  checkFirewallBackend(ctx);
  checkFlavour();
  Logf("FIREWALL: enabling IP forwarding");
  if (Status s = iptablesMgr_.EnsureIPForward(); !s) {
    failf("FIREWALL: ERROR enabling ip_forward: {}", s.error());
  }
  reconcileNetworks(ctx, *cfg);
  reconcileIPs(ctx, *cfg);
  reconcilePolicies(ctx, *cfg);
  const int notStarted = iptablesMgr_.TakeNotStarted();
  if (stepsNotDone_ > 0 || notStarted > 0) {
    incomplete_ = true;
    failf(
        "FIREWALL: ERROR the pass reached its deadline of {}: steps not done: {}, commands not "
        "started: {}; the next pass tries them again",
        FormatDuration(passLimit_), stepsNotDone_, notStarted);
  }
  Logf("FIREWALL: full reconciliation completed");
  // The file's rules are all in force by now: the search for what an earlier run left in
  // other containers does not hold them up. A pass out of time leaves it to the next one.
  if (ruleApply_ == RuleApply::kOwnChains && !incomplete_) {
    sweepOwnChains(ctx, writtenOrCleared_);
  }
  iptablesMgr_.SetDeadline(std::nullopt, *clock_);
  deadline_.reset();
  return failedSteps_;
}

bool Orchestrator::outOfTime(int steps) {
  if (!deadline_ || clock_->Now() < *deadline_) return false;
  stepsNotDone_ += steps;
  return true;
}

void Orchestrator::checkFlavour() {
  if (!flavourDue_.exchange(false) && iptablesMgr_.FlavourKnown()) return;
  iptables::FlavourReport r = iptablesMgr_.DetectFlavour();
  flavourProblem_ = r.problem;
  if (!r.evidence.empty()) Logf("FIREWALL: {}", r.evidence);
  if (!r.change.empty()) Logf("FIREWALL: {}", r.change);
  if (!r.problem.empty()) failf("FIREWALL: ERROR {}", r.problem);
}

bool Orchestrator::flavourChosen(size_t policies) {
  if (iptablesMgr_.FlavourKnown()) return true;
  incomplete_ = true;
  failf(
      "FIREWALL: ERROR no iptables flavour is chosen: the rules of {} policies are not written "
      "this pass",
      policies);
  return false;
}

std::string Orchestrator::EngineProblem() const {
  return firewallBackend_ == "nftables" ? kNftablesBackendProblem : "";
}

void Orchestrator::checkFirewallBackend(const Context& ctx) {
  if (firewallBackendDue_.exchange(false)) {
    Result<std::string> driver = dockerClient_.FirewallBackend(ctx);
    if (driver.ok()) {
      firewallBackend_ = driver.value();
    } else {
      // Read again by the next pass; until then the last value holds.
      firewallBackendDue_.store(true);
      Logf("FIREWALL: WARNING {}", driver.error());
    }
  }
  if (firewallBackend_ == "nftables") failf("FIREWALL: ERROR {}", kNftablesBackendProblem);
}

void Orchestrator::reconcileNetworks(const Context& ctx, const config::NetworksConfig& cfg) {
  for (const auto& [key, net] : cfg.Networks) {
    if (outOfTime()) continue;
    Logf("FIREWALL: ensuring network {} ({}, subnet={}, gateway={})", key, net.NetworkName,
         net.Subnet, net.Gateway);
    if (Result<std::string> s = dockerClient_.EnsureNetwork(ctx, net); !s) {
      failf("FIREWALL: ERROR ensuring network {}: {}", key, s.error());
    } else if (!s.value().empty()) {
      Logf("FIREWALL: WARNING network {}: {}", key, s.value());
    }
  }
}

void Orchestrator::reconcileStarted(const Context& ctx, const config::NetworksConfig& cfg,
                                    const std::set<std::string>& started) {
  std::string names;
  for (const std::string& n : started) names += (names.empty() ? "" : ", ") + n;
  Logf("FIREWALL: placing the started containers first: {}", names);
  reconcileIPs(ctx, cfg, &started);
  // Without a flavour the full pass says so; nothing is written here either.
  if (!iptablesMgr_.FlavourKnown()) return;
  const std::string chain = forwardChain();
  for (size_t i = 0; i < cfg.Policies.size(); ++i) {
    const config::PolicyConfig& p = cfg.Policies[i];
    if (!p.From.empty() || p.Nat != "dnat" || !started.count(p.Selector)) continue;
    if (outOfTime()) continue;
    Logf("FIREWALL: processing policy[{}]", i);
    currentPolicy_ = i;
    // A refused policy is logged here and again by the full pass.
    placePolicy(ctx, cfg, plan::PlanPolicy(cfg, i, resolver_, chain));
  }
  if (ruleApply_ == RuleApply::kOwnChains) {
    applyContainerOwnChains();
  } else {
    applyBatches();
  }
}

void Orchestrator::reconcileIPs(const Context& ctx, const config::NetworksConfig& cfg,
                                const std::set<std::string>* only) {
  size_t done = 0;
  for (const auto& [ip, entry] : cfg.IPs) {
    // Reported as each entry after the first begins: one may wait up to kContainerWaitTimeout
    // for its container.
    if (progress_ && done > 0) progress_("addresses", done, cfg.IPs.size());
    ++done;
    if (only && !only->count(entry.ContainerName)) continue;
    if (outOfTime()) continue;
    std::string networkName = findNetworkForIP(cfg, ip);
    if (networkName.empty()) {
      Logf("FIREWALL: WARNING no network found for IP {} (container={})", ip, entry.ContainerName);
      continue;
    }
    Logf("FIREWALL: connecting container {} to network {} with IP {}", entry.ContainerName,
         networkName, ip);
    std::optional<docker::ContainerInfo> seen;
    std::string id;  // the container's full ID, when an inspection gave it
    {
      Context waitCtx = Context::WithTimeout(ctx, kContainerWaitTimeout);
      docker::ContainerWait wait = dockerClient_.WaitForContainerRunning(
          waitCtx, entry.ContainerName, kContainerWaitTimeout);
      waitCtx.Cancel();  // release the wait's context now, not at the end of the phase
      if (!wait.identified) {
        // Another container answered for the name: it must not get the file's address.
        failf("FIREWALL: ERROR container {} not connected to network {}: {}", entry.ContainerName,
              networkName, wait.identified.error());
        continue;
      }
      if (!wait.running) {
        Logf("FIREWALL: WARNING container {} not running yet: {}, connecting anyway",
             entry.ContainerName, wait.running.error());
      }
      seen = std::move(wait.lastSeen);
      id = std::move(wait.id);
    }
    if (!id.empty()) containerIds_[entry.ContainerName] = id;
    // An attachment that is already there is left alone: a pass only adds.
    if (seen) {
      auto attached = seen->networks.find(networkName);
      if (attached != seen->networks.end()) {
        if (sameAddress(attached->second, ip)) {
          Logf("FIREWALL: container {} already connected to network {} with IP {}",
               entry.ContainerName, networkName, ip);
          noteDefaultRoute(cfg, entry.ContainerName, ip, networkName, *seen, false);
        } else {
          failf(
              "FIREWALL: ERROR container {} is connected to network {} with IP {}, not with IP "
              "{}: disconnect it to have the address changed",
              entry.ContainerName, networkName,
              attached->second.empty() ? "(none)" : attached->second, ip);
        }
        continue;
      }
    }
    if (Status s = dockerClient_.ConnectContainer(ctx, entry.ContainerName, networkName, ip, id);
        !s) {
      failf("FIREWALL: ERROR connecting container {} to {}: {}", entry.ContainerName, networkName,
            s.error());
    } else if (seen) {
      noteDefaultRoute(cfg, entry.ContainerName, ip, networkName, *seen, true);
    }
  }
}

void Orchestrator::noteDefaultRoute(const config::NetworksConfig& cfg, const std::string& container,
                                    const std::string& ip, const std::string& networkName,
                                    const docker::ContainerInfo& seen, bool attachedNow) {
  if (!seen.running) return;  // a stopped container shows no gateways; its start brings a pass
  std::map<std::string, docker::EndpointRoute> routes = seen.routes;
  if (attachedNow) {
    // The attachment just made joins the choice, as Docker makes it again on every join, with
    // the priority 0 that the attachment asks for. A bridge network always has a gateway, so it
    // is a candidate even where the file gives none; a warning names another network, so that
    // stand-in text is never shown.
    docker::EndpointRoute joined{ip, "the file's gateway", "", 0};
    for (const auto& [key, net] : cfg.Networks) {
      if (net.NetworkName == networkName && !net.Gateway.empty()) joined.gateway = net.Gateway;
    }
    routes[networkName] = joined;
  }
  std::optional<DefaultRoute> route = ChooseDefaultRoute(routes);
  if (!route || route->network == networkName) return;
  routeTraps_[plan::PlainIPv4(ip)] = RouteTrap{container, ip, networkName, *route};
}

void Orchestrator::reconcilePolicies(const Context& ctx, const config::NetworksConfig& cfg) {
  // A rule written to a flavour that may not be Docker's would be a rule nothing sees.
  if (!flavourChosen(cfg.Policies.size())) return;
  const std::string chain = forwardChain();
  // With own chains nothing writes the host's tables until the rules are planned, so their
  // listing may run meanwhile.
  if (ruleApply_ == RuleApply::kOwnChains && !collecting_) iptablesMgr_.ListHostTablesAhead();
  policyCount_ = cfg.Policies.size();
  // The raw accepts are tied to Docker's bridges; a listing that fails leaves them as the last
  // one showed them, so a pass never takes out accepts that stand for lack of a listing.
  if (Result<iptables::DockerBridges> bridges = iptablesMgr_.ListDockerBridges(); bridges.ok()) {
    bridges_ = std::move(bridges.value());
  } else {
    failf("FIREWALL: ERROR listing Docker's bridges for the raw accepts: {}", bridges.error());
  }
  for (size_t i = 0; i < cfg.Policies.size(); ++i) {
    if (!collecting_ && outOfTime()) continue;
    Logf("FIREWALL: processing policy[{}]", i);
    currentPolicy_ = i;
    plan::PolicyPlan plan = plan::PlanPolicy(cfg, i, resolver_, chain);
    plan::PlaceRawAccepts(plan, cfg, bridges_);
    placePolicy(ctx, cfg, std::move(plan));
    // The last one comes before the rules are written, which may take a while too.
    if (progress_ && !collecting_) progress_("policies", i + 1, cfg.Policies.size());
  }
  if (collecting_) return;
  if (ruleApply_ == RuleApply::kOwnChains) {
    applyOwnChains();
  } else {
    applyBatches();
  }
}

std::string Orchestrator::forwardChain() const { return iptablesMgr_.ForwardChain(); }

std::vector<iptables::OwnChain> Orchestrator::ownChainsOfRules() {
  std::vector<iptables::RuleBatch> batches = std::move(batches_);
  batches_.clear();
  std::vector<iptables::OwnChain> chains = {
      {0, "filter", forwardChain(), iptables::kOwnForwardChain, {}},
      {0, "nat", "PREROUTING", iptables::kOwnPreroutingChain, {}},
      {0, "raw", "PREROUTING", iptables::kOwnPreroutingChain, {}},
  };
  for (iptables::RuleBatch& b : batches) {
    auto at = std::find_if(chains.begin(), chains.end(), [&b](const iptables::OwnChain& c) {
      return c.pid == b.pid && c.table == b.table;
    });
    if (at == chains.end()) {
      at = chains.insert(
          chains.end(),
          iptables::OwnChain{b.pid, b.table, b.chain, iptables::OwnChainName(b.table), {}});
    }
    if (at->rules.empty()) {
      at->rules = std::move(b.steps);
    } else {
      at->rules.insert(at->rules.end(), std::make_move_iterator(b.steps.begin()),
                       std::make_move_iterator(b.steps.end()));
    }
  }
  return chains;
}

void Orchestrator::applyOwnChains() {
  std::vector<iptables::OwnChain> chains = ownChainsOfRules();
  // Each chain is written whole or not at all: one not written keeps the rules it had.
  if (outOfTime(static_cast<int>(chains.size()))) return;
  std::set<int64_t> pids;
  for (const iptables::OwnChain& c : chains) {
    if (c.pid != 0) pids.insert(c.pid);
  }
  std::vector<bool> written(chains.size(), true);
  iptablesMgr_.ApplyOwnChains(chains, [&](size_t i, const Status& s) {
    const iptables::OwnChain& c = chains[i];
    if (!s) {
      written[i] = false;
      std::string where = c.pid == 0 ? fmt::format("the host's {} table", c.table)
                                     : fmt::format("the {} table of process {}", c.table, c.pid);
      failf("FIREWALL: ERROR writing chain {} in {}: {}", c.name, where, s.error());
    }
  });
  // A container that no policy names any more keeps no chain of ours, nor the jump to it: an
  // empty one left behind would be out of reach of --remove-rules with the file that dropped the
  // policy. A container gone since the last pass took its chain with it, so a failure is no
  // news.
  for (int64_t pid : ownChainPids_) {
    if (pids.count(pid)) continue;
    std::vector<std::string> removed, left;
    (void)iptablesMgr_.RemoveOwnChain(pid, "nat", "PREROUTING", {}, removed, left);
  }
  writtenOrCleared_ = ownChainPids_;
  writtenOrCleared_.insert(pids.begin(), pids.end());
  ownChainPids_ = std::move(pids);
  endRevokedFlows(chains, written);
}

// The rule of a revoked flow is gone, but the connections it let in are still tracked, and
// every chain of ours begins by accepting what is established. Deleting their entries sends
// their next packet through the rules again, where nothing admits it any more. The pass before
// the first knows of no flow: a policy that left the file while the daemon was stopped loses
// its rule at the first pass, and its connections stay open.
void Orchestrator::endRevokedFlows(const std::vector<iptables::OwnChain>& chains,
                                   const std::vector<bool>& written) {
  std::vector<conntrack::Flow> now;
  for (size_t i = 0; i < chains.size(); ++i) {
    const iptables::OwnChain& c = chains[i];
    if (written[i]) {
      for (const iptables::RuleStep& rule : c.rules) {
        if (std::optional<conntrack::Flow> f = conntrack::FlowOf(c.pid, rule)) now.push_back(*f);
      }
      continue;
    }
    // A forward flow's rule is in the host's filter chain, a DNAT flow's in a nat chain.
    for (const conntrack::Flow& f : flowsInForce_) {
      const char* table = f.natAddress.empty() ? "filter" : "nat";
      if (f.pid == c.pid && c.table == table) now.push_back(f);
    }
  }
  std::vector<conntrack::Flow> revoked = conntrack::Revoked(flowsInForce_, now);
  flowsInForce_ = std::move(now);
  if (connections_ == nullptr) return;
  for (const conntrack::Flow& f : revoked) {
    // A container's process that has ended took its namespace and its connections with it.
    if (f.pid != 0 && !namespaces_.NamespaceOf(f.pid).ok()) continue;
    Result<int> ended = connections_->End(f);
    if (ended.ok()) {
      Logf("FIREWALL: ended {} connections of revoked policy {} ({})", ended.value(),
           Quote(f.policy), f.Describe());
    } else {
      failf("FIREWALL: ERROR ending the connections of revoked policy {} ({}): {}", Quote(f.policy),
            f.Describe(), ended.error());
    }
  }
}

void Orchestrator::applyContainerOwnChains() {
  std::vector<iptables::OwnChain> chains;
  for (iptables::OwnChain& c : ownChainsOfRules()) {
    if (c.pid != 0) chains.push_back(std::move(c));
  }
  if (outOfTime(static_cast<int>(chains.size()))) return;
  iptablesMgr_.ApplyOwnChains(chains, [&](size_t i, const Status& s) {
    const iptables::OwnChain& c = chains[i];
    if (!s) {
      failf("FIREWALL: ERROR writing chain {} in the {} table of process {}: {}", c.name, c.table,
            c.pid, s.error());
    }
  });
}

plan::ContainerProcess Orchestrator::askEngine(const Context& ctx, const std::string& selector) {
  // The container that got its address in this pass is asked about by its ID.
  auto id = containerIds_.find(selector);
  plan::ContainerProcess process{
      dockerClient_.GetContainerPID(ctx, selector, id == containerIds_.end() ? "" : id->second),
      false, ""};
  if (process.pid.ok() && process.pid.value() > 0) {
    Result<bool> own = namespaces_.SharesOwn(process.pid.value());
    if (own.ok()) {
      process.sharesOwn = own.value();
    } else {
      process.unseen = own.error().text();
    }
  }
  return process;
}

void Orchestrator::placePolicy(const Context& ctx, const config::NetworksConfig& cfg,
                               plan::PolicyPlan plan) {
  const config::PolicyConfig& p = cfg.Policies[plan.index];
  if (plan::NeedsProcess(plan)) plan::Bind(plan, askEngine(ctx, plan.selector));
  for (const plan::Finding& f : plan.findings) {
    switch (f.kind) {
      case plan::Kind::kRefused:
      case plan::Kind::kOwnNamespace:
      case plan::Kind::kNoLiveProcess:
        failf("FIREWALL: ERROR policy[{}] {}; no rule", plan.index, f.text);
        break;
      case plan::Kind::kBlock:
      case plan::Kind::kNoRawAccept:
        Logf("FIREWALL: WARNING policy[{}] {}", plan.index, f.text);
        break;
      case plan::Kind::kUnresolved:
        // A forward endpoint that resolves to nothing has the resolver's line already.
        if (p.From.empty()) Logf("FIREWALL: WARNING cannot resolve target {} for nat policy", p.To);
        break;
      case plan::Kind::kNoProcess:
        Logf("FIREWALL: WARNING cannot get PID for container {}: {}, trying host rules", f.name,
             f.text);
        break;
      case plan::Kind::kUnhandled:
        Logf(
            "FIREWALL: policy[{}] unhandled pattern \u2014 service={} container={} selector={} "
            "from={} to={} port={} proto={} nat={}",
            plan.index, p.ServiceName, p.ContainerName, p.Selector, p.From, p.To, p.Port, p.Proto,
            p.Nat);
        break;
      case plan::Kind::kManyAddresses:
      case plan::Kind::kNotDnat:
      case plan::Kind::kByPrefix:    // the resolver's WARNING says it
      case plan::Kind::kNoSelector:  // the PID warning follows
        break;
    }
  }
  // A source whose traffic leaves from another address never matches its rule: said once a
  // pass, at its first policy.
  if (auto trap = routeTraps_.find(plan.source);
      !plan.source.empty() && trap != routeTraps_.end()) {
    const RouteTrap& t = trap->second;
    Logf(
        "FIREWALL: WARNING container {} routes through network {} (gateway {}): its traffic "
        "leaves from {}, not from the file's address {}; start it on network {} (docker run "
        "--network {} --ip {}), or disconnect it from {}",
        t.container, t.route.network, t.route.gateway, t.route.address, t.fileAddress,
        t.fileNetwork, t.fileNetwork, t.fileAddress, t.route.network);
    routeTraps_.erase(trap);
  }
  for (plan::PlannedRule& r : plan.rules) applyRule(r.pid, r.table, r.chain, std::move(r.step));
}

void Orchestrator::applyRule(int64_t pid, const std::string& table, const std::string& chain,
                             iptables::RuleStep step) {
  // A retired shape is only taken out: it is no rule of the pass.
  if (!iptables::IsRetired(step)) ++rulesPlanned_;
  if (ruleApply_ == RuleApply::kPerRule && !collecting_) {
    applyRuleNow(pid, step);
    return;
  }
  for (iptables::RuleBatch& b : batches_) {
    if (b.pid == pid && b.table == table && b.chain == chain) {
      b.steps.push_back(std::move(step));
      return;
    }
  }
  iptables::RuleBatch& b = batches_.emplace_back(iptables::RuleBatch{pid, table, chain, {}});
  // A forward policy gives the host's filter and raw chains two rules each, so theirs grow to
  // about that; a container's nat chain takes one a DNAT policy, which are fewer.
  if (pid == 0 && table != "nat") b.steps.reserve(2 * policyCount_);
  b.steps.push_back(std::move(step));
}

void Orchestrator::applyRuleNow(int64_t pid, const iptables::RuleStep& step) {
  Status s = iptablesMgr_.ApplyRule(pid, step);
  if (s) return;
  if (const auto* r = std::get_if<iptables::StatefulRule>(&step)) {
    failf("FIREWALL: ERROR ensuring established/related rule in {}: {}", r->chain, s.error());
  } else if (std::holds_alternative<iptables::ForwardAcceptRule>(step)) {
    failf("FIREWALL: ERROR inserting FORWARD ACCEPT rule: {}", s.error());
  } else if (std::holds_alternative<iptables::RawAcceptRule>(step)) {
    failf("FIREWALL: ERROR inserting raw PREROUTING ACCEPT rule: {}", s.error());
  } else if (std::get<iptables::DnatRule>(step).inInterface.empty()) {
    failf("FIREWALL: ERROR inserting container PREROUTING rule: {}", s.error());
  } else {
    failf("FIREWALL: ERROR inserting interface PREROUTING rule: {}", s.error());
  }
}

// A chain whose transaction fails gets its rules one by one, so that each policy still
// succeeds or fails on its own, with its own line.
void Orchestrator::applyBatches() {
  std::vector<iptables::RuleBatch> batches = std::move(batches_);
  batches_.clear();
  if (!batches.empty() && outOfTime(static_cast<int>(batches.size()))) return;
  iptablesMgr_.ApplyBatches(batches, [&](size_t i, const Status& s) {
    const iptables::RuleBatch& b = batches[i];
    if (s) return;
    std::string where = b.pid == 0
                            ? fmt::format("the host's {} {} chain", b.table, b.chain)
                            : fmt::format("the {} {} chain of process {}", b.table, b.chain, b.pid);
    Logf(
        "FIREWALL: WARNING applying the rules of {} in one transaction failed, applying them one "
        "by one: "
        "{}",
        where, s.error());
    for (const iptables::RuleStep& step : b.steps) applyRuleNow(b.pid, step);
  });
}

int Orchestrator::RemoveRules(const Context& ctx, const config::ConfigPtr& cfg,
                              std::vector<std::string>& removed, std::vector<std::string>* left) {
  failedSteps_ = 0;
  resolver_.SetConfig(cfg);
  containerIds_.clear();
  collecting_ = true;
  reconcilePolicies(ctx, *cfg);
  collecting_ = false;
  // The rules the default mode placed for a policy before it was edited differ from its rules
  // now but in their comment, which the policy keeps.
  std::set<std::string> comments;
  for (const config::PolicyConfig& p : cfg->Policies) comments.insert(plan::CommentOf(p));
  std::set<int64_t> done;  // the containers whose chains the file's policies name
  for (const iptables::OwnChain& c : ownChainsOfRules()) {
    std::string where =
        c.pid == 0 ? fmt::format("host {}", c.table) : fmt::format("process {} {}", c.pid, c.table);
    std::vector<std::string> lines, stays;
    if (Status s =
            iptablesMgr_.RemoveOwnChain(c.pid, c.table, c.parent, c.rules, lines, stays, comments);
        !s) {
      failf("FIREWALL: ERROR removing the rules of {}: {}", where, s.error());
    }
    for (const std::string& l : lines) removed.push_back(where + ": " + l);
    if (left) {
      for (const std::string& l : stays) left->push_back(where + ": " + l);
    }
    if (c.pid != 0) done.insert(c.pid);
  }
  sweepOwnChains(ctx, done, &removed, left);
  return failedSteps_;
}

std::string findNetworkForIP(const config::NetworksConfig& cfg, std::string_view ip) {
  std::optional<config::IPAddress> address = config::ParseIPAddress(ip);
  if (!address) return "";
  for (const auto& [key, net] : cfg.Networks) {
    Result<config::IPNetwork> subnet = net.ParseCIDR();
    if (subnet.ok() && subnet.value().Contains(*address)) return net.NetworkName;
  }
  return "";
}

}  // namespace corvane::firewall
