#include "firewall/firewall.h"

#include <fmt/format.h>

#include <variant>

#include "common/log.h"
#include "config/address.h"

namespace corvane::firewall {
namespace {

constexpr const char* kLegacyBinary = "/usr/sbin/iptables-legacy";

// Whether two address texts name the same address ("10.1.0.7" and an IPv4-mapped form alike).
bool sameAddress(const std::string& a, const std::string& b) {
  auto x = config::ParseIPAddress(a);
  auto y = config::ParseIPAddress(b);
  if (!x || !y) return a == b;
  return x->String() == y->String();
}

std::string commentOf(const config::PolicyConfig& p) {
  return p.Name.empty() ? p.ServiceName : p.Name + "-" + p.ServiceName;
}

// The IPv4 form of an IPv4-mapped address (::ffff:10.0.0.7), which iptables takes for that
// address and lists as such: rules written with it are then recognised on the next pass, and
// iptables accepts it as a DNAT target. Other texts are kept as they are.
std::string plainIPv4(const std::string& ip) {
  std::optional<config::IPAddress> a = config::ParseIPAddress(ip);
  if (!a || !a->v6) return ip;
  std::string text = a->String();
  return text.find(':') == std::string::npos ? text : ip;
}

}  // namespace

Orchestrator::Orchestrator(docker::Engine& dockerClient, iptables::PacketFilter& iptablesMgr,
                           config::ConfigPtr cfg, RuleApply ruleApply)
    : dockerClient_(dockerClient),
      iptablesMgr_(iptablesMgr),
      resolver_(resolver::NewResolver(std::move(cfg))),
      ruleApply_(ruleApply) {}

std::unique_ptr<Orchestrator> NewOrchestrator(docker::Engine& dockerClient,
                                              iptables::PacketFilter& iptablesMgr,
                                              config::ConfigPtr cfg,
                                              Orchestrator::RuleApply ruleApply) {
  return std::make_unique<Orchestrator>(dockerClient, iptablesMgr, std::move(cfg), ruleApply);
}

int Orchestrator::ReconcileAll(const Context& ctx, const config::ConfigPtr& cfg,
                               const std::set<std::string>& startedFirst) {
  resolver_.SetConfig(cfg);
  if (!startedFirst.empty()) reconcileStarted(ctx, *cfg, startedFirst);
  // The full pass repeats every step of the first part, so its count alone is the pass's.
  failedSteps_ = 0;
  Logf("FIREWALL: starting full reconciliation");
  Logf("FIREWALL: enabling IP forwarding");
  if (Status s = iptablesMgr_.EnsureIPForward(); !s) {
    failf("FIREWALL: ERROR enabling ip_forward: {}", s.error());
  }
  reconcileNetworks(ctx, *cfg);
  reconcileIPs(ctx, *cfg);
  reconcilePolicies(ctx, *cfg);
  Logf("FIREWALL: full reconciliation completed");
  return failedSteps_;
}

void Orchestrator::reconcileNetworks(const Context& ctx, const config::NetworksConfig& cfg) {
  for (const auto& [key, net] : cfg.Networks) {
    Logf("FIREWALL: ensuring network {} ({}, subnet={}, gateway={})", key, net.NetworkName,
         net.Subnet, net.Gateway);
    if (Status s = dockerClient_.EnsureNetwork(ctx, net); !s) {
      failf("FIREWALL: ERROR ensuring network {}: {}", key, s.error());
    }
  }
}

void Orchestrator::reconcileStarted(const Context& ctx, const config::NetworksConfig& cfg,
                                    const std::set<std::string>& started) {
  std::string names;
  for (const std::string& n : started) names += (names.empty() ? "" : ", ") + n;
  Logf("FIREWALL: placing the started containers first: {}", names);
  reconcileIPs(ctx, cfg, &started);
  for (size_t i = 0; i < cfg.Policies.size(); ++i) {
    const config::PolicyConfig& p = cfg.Policies[i];
    if (!p.From.empty() || p.Nat != "dnat" || !started.count(p.Selector)) continue;
    Logf("FIREWALL: processing policy[{}]", i);
    applyNATRule(ctx, p, p.Proto.empty() ? "tcp" : p.Proto, std::to_string(p.Port), commentOf(p));
  }
  applyBatches();
}

void Orchestrator::reconcileIPs(const Context& ctx, const config::NetworksConfig& cfg,
                                const std::set<std::string>* only) {
  for (const auto& [ip, entry] : cfg.IPs) {
    if (only && !only->count(entry.ContainerName)) continue;
    std::string networkName = findNetworkForIP(cfg, ip);
    if (networkName.empty()) {
      Logf("FIREWALL: WARNING no network found for IP {} (container={})", ip, entry.ContainerName);
      continue;
    }
    Logf("FIREWALL: connecting container {} to network {} with IP {}", entry.ContainerName,
         networkName, ip);
    std::optional<docker::ContainerInfo> seen;
    {
      Context waitCtx = Context::WithTimeout(ctx, kContainerWaitTimeout);
      docker::ContainerWait wait = dockerClient_.WaitForContainerRunning(
          waitCtx, entry.ContainerName, kContainerWaitTimeout);
      waitCtx.Cancel();  // release the wait's context now, not at the end of the phase
      if (!wait.running) {
        Logf("FIREWALL: WARNING container {} not running yet: {}, connecting anyway",
             entry.ContainerName, wait.running.error());
      }
      seen = std::move(wait.lastSeen);
    }
    // An attachment that is already there is left alone: a pass only adds.
    if (seen) {
      auto attached = seen->networks.find(networkName);
      if (attached != seen->networks.end()) {
        if (sameAddress(attached->second, ip)) {
          Logf("FIREWALL: container {} already connected to network {} with IP {}",
               entry.ContainerName, networkName, ip);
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
    if (Status s = dockerClient_.ConnectContainer(ctx, entry.ContainerName, networkName, ip); !s) {
      failf("FIREWALL: ERROR connecting container {} to {}: {}", entry.ContainerName, networkName,
            s.error());
    }
  }
}

void Orchestrator::reconcilePolicies(const Context& ctx, const config::NetworksConfig& cfg) {
  for (size_t i = 0; i < cfg.Policies.size(); ++i) {
    const config::PolicyConfig& p = cfg.Policies[i];
    Logf("FIREWALL: processing policy[{}]", i);
    std::string proto = p.Proto.empty() ? "tcp" : p.Proto;
    std::string port = std::to_string(p.Port);
    std::string comment = commentOf(p);
    if (!p.From.empty()) {
      applyForwardRule(p, proto, port, comment);
    } else if (!p.Nat.empty()) {
      applyNATRule(ctx, p, proto, port, comment);
    } else {
      Logf(
          "FIREWALL: policy[{}] unhandled pattern \u2014 service={} container={} selector={} "
          "from={} to={} port={} proto={} nat={}",
          i, p.ServiceName, p.ContainerName, p.Selector, p.From, p.To, p.Port, p.Proto, p.Nat);
    }
  }
  applyBatches();
}

void Orchestrator::applyForwardRule(const config::PolicyConfig& policy, const std::string& proto,
                                    const std::string& port, const std::string& comment) {
  std::string sourceIP = resolveIP(policy.From);
  std::string targetIP = policy.To.empty() ? "" : resolveIP(policy.To);
  if (sourceIP.empty() || (!policy.To.empty() && targetIP.empty())) return;

  std::string chain = iptablesMgr_.Binary() == kLegacyBinary ? "DOCKER-USER" : "FORWARD";
  applyRule(0, "filter", chain, iptables::StatefulRule{chain});
  applyRule(0, "filter", chain,
            iptables::ForwardAcceptRule{chain, proto, sourceIP, targetIP, "", port, comment});
}

void Orchestrator::applyNATRule(const Context& ctx, const config::PolicyConfig& policy,
                                const std::string& proto, const std::string& port,
                                const std::string& comment) {
  std::string targetIP = policy.To.empty() ? "" : resolveIP(policy.To);
  if (targetIP.empty()) {
    Logf("FIREWALL: WARNING cannot resolve target {} for nat policy", policy.To);
    return;
  }
  if (policy.Nat != "dnat") return;

  Result<int64_t> pid = dockerClient_.GetContainerPID(ctx, policy.Selector);
  if (pid.ok()) {
    applyRule(pid.value(), "nat", "PREROUTING",
              iptables::DnatRule{"", "0.0.0.0/0", proto, port, targetIP, port, comment});
    return;
  }
  Logf("FIREWALL: WARNING cannot get PID for container {}: {}, trying host rules", policy.Selector,
       pid.error());
  if (policy.Iface.empty()) return;
  applyRule(0, "nat", "PREROUTING",
            iptables::DnatRule{policy.Iface, "", proto, port, targetIP, port, comment});
}

void Orchestrator::applyRule(int64_t pid, const std::string& table, const std::string& chain,
                             iptables::RuleStep step) {
  if (ruleApply_ == RuleApply::kPerRule) {
    applyRuleNow(pid, step);
    return;
  }
  for (iptables::RuleBatch& b : batches_) {
    if (b.pid == pid && b.table == table && b.chain == chain) {
      b.steps.push_back(std::move(step));
      return;
    }
  }
  batches_.push_back(iptables::RuleBatch{pid, table, chain, {std::move(step)}});
}

void Orchestrator::applyRuleNow(int64_t pid, const iptables::RuleStep& step) {
  if (const auto* r = std::get_if<iptables::StatefulRule>(&step)) {
    if (Status s = iptablesMgr_.EnsureEstablishedRelated(r->chain); !s) {
      failf("FIREWALL: ERROR ensuring established/related rule in {}: {}", r->chain, s.error());
    }
  } else if (const auto* r = std::get_if<iptables::ForwardAcceptRule>(&step)) {
    if (Status s = iptablesMgr_.InsertForwardAccept(r->chain, r->source, r->destination, r->proto,
                                                    r->sourcePort, r->destinationPort, r->comment);
        !s) {
      failf("FIREWALL: ERROR inserting FORWARD ACCEPT rule: {}", s.error());
    }
  } else if (const auto& d = std::get<iptables::DnatRule>(step); d.inInterface.empty()) {
    if (Status s = iptablesMgr_.InsertPreroutingRuleInContainer(
            pid, d.destination, d.proto, d.destinationPort, d.toAddress, d.toPort, d.comment);
        !s) {
      failf("FIREWALL: ERROR inserting container PREROUTING rule: {}", s.error());
    }
  } else if (Status s = iptablesMgr_.InsertPreroutingRuleOnInterface(
                 d.inInterface, d.proto, d.destinationPort, d.toAddress, d.toPort, d.comment);
             !s) {
    failf("FIREWALL: ERROR inserting interface PREROUTING rule: {}", s.error());
  }
}

// A chain whose transaction fails gets its rules one by one, so that each policy still
// succeeds or fails on its own, with its own line.
void Orchestrator::applyBatches() {
  std::vector<iptables::RuleBatch> batches = std::move(batches_);
  batches_.clear();
  for (const iptables::RuleBatch& b : batches) {
    Status s = iptablesMgr_.ApplyBatch(b);
    if (s) continue;
    std::string where = b.pid == 0
                            ? fmt::format("the host's {} {} chain", b.table, b.chain)
                            : fmt::format("the {} {} chain of process {}", b.table, b.chain, b.pid);
    Logf(
        "FIREWALL: WARNING applying the rules of {} in one transaction failed, applying them one "
        "by one: "
        "{}",
        where, s.error());
    for (const iptables::RuleStep& step : b.steps) applyRuleNow(b.pid, step);
  }
}

std::string Orchestrator::resolveIP(const std::string& name) {
  if (config::IsIP(name)) return plainIPv4(config::ToCIDR(name));
  std::vector<std::string> ips = resolver_.Resolve(name);
  return ips.empty() ? "" : plainIPv4(ips.front());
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
