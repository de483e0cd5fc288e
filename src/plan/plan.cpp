/*
 * Plans one configured policy as iptables rules plus findings that tell what was noticed or why a
 * rule is absent; no rule is applied here. PlanPolicy checks the policy first, then plans it as a
 * forward rule or a DNAT rule, resolving its endpoints on the way. A forward plan targets the host
 * at once, whereas a DNAT plan holds a rule marked kUnknownProcess and must go through Bind, which
 * fills in the process, swaps in the host rule or drops both. Failures are not returned as errors:
 * they are added to the plan's findings, and a plan left without rules has a finding that says
 * why.
 */
#include "plan/plan.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/quote.h"
#include "config/address.h"
#include "validate/validate.h"

namespace corvane::plan {
std::string CommentOf(const config::PolicyConfig& p) {
  return p.Name.empty() ? p.ServiceName : p.Name + "-" + p.ServiceName;
}

namespace {

// One address for the endpoint under `key`: an address as written (a ".0" address as its /24
// block), or the first one that the name resolves to; "" when it resolves to nothing; nothing
// when the entry it resolves to has an ip that no rule may carry. What it finds on the way goes
// to `findings`.
std::optional<std::string> resolveEndpoint(const resolver::Resolver& r, const std::string& key,
                                           const std::string& name,
                                           std::vector<Finding>& findings) {
  // A literal address returns before the resolver and the checks below, so it adds no finding, not
  // even kBlock for a ".0" address.
  if (config::IsIP(name)) return PlainIPv4(config::ToCIDR(name));
  resolver::PrefixMatch byPrefix;
  std::vector<std::string> ips = r.Resolve(name, &byPrefix);
  // The two empty results differ: "" leaves it to the caller to add kUnresolved, while nullopt
  // means that the refusal is already among the findings.
  if (ips.empty()) return "";
  if (!byPrefix.prefix.empty()) {
    findings.push_back({Kind::kByPrefix, key, name,
                        fmt::format("{} {} names no entry; it resolves by its prefix {} to {}, the "
                                    "ip of entry {} ({} {})",
                                    key, Quote(name), Quote(byPrefix.prefix), ips.front(),
                                    Quote(byPrefix.entry), byPrefix.field, Quote(byPrefix.value))});
  }
  if (ips.size() > 1) {
    std::vector<std::string> sorted = ips;
    std::sort(sorted.begin(), sorted.end());
    findings.push_back({Kind::kManyAddresses, key, name,
                        fmt::format("{} stands for {} addresses ({}); the pass takes the one shown",
                                    name, ips.size(), fmt::join(sorted, ", "))});
  }
  Result<std::string> address = validate::RuleAddress(ips.front());
  if (!address.ok()) {
    findings.push_back({Kind::kRefused, key, name,
                        fmt::format("{} {}: the entry's ip {} is refused: {}", key, Quote(name),
                                    Quote(ips.front()), address.error().text())});
    return std::nullopt;
  }
  // A block is reported but still used: the rule then covers the whole block.
  if (validate::IsBlock(address.value())) {
    findings.push_back({Kind::kBlock, key, name,
                        fmt::format("{} {} stands for the block {}, not for one address", key,
                                    Quote(name), address.value())});
  }
  return address.value();
}

void planForward(PolicyPlan& plan, const config::PolicyConfig& p, const std::string& proto,
                 const std::string& port, const resolver::Resolver& r, const std::string& chain) {
  // Both endpoints are resolved before either is tested, so that one pass reports the findings of
  // both.
  std::optional<std::string> source = resolveEndpoint(r, "from", p.From, plan.findings);
  std::optional<std::string> target =
      p.To.empty() ? std::string() : resolveEndpoint(r, "to", p.To, plan.findings);
  if (!source || !target) return;
  if (source->empty()) {
    plan.findings.push_back(
        {Kind::kUnresolved, "from", p.From, fmt::format("from {} resolves to no address", p.From)});
    return;
  }
  // An empty target is an error only when the policy names one; without `to` it stays "" and goes
  // into the rules as such.
  if (!p.To.empty() && target->empty()) {
    plan.findings.push_back(
        {Kind::kUnresolved, "to", p.To, fmt::format("to {} resolves to no address", p.To)});
    return;
  }
  // Set only once both endpoints are usable, so a plan that stopped early keeps an empty source.
  plan.source = *source;
  plan.rules.reserve(6);
  plan.rules.push_back({0, "filter", chain, iptables::StatefulRule{chain}});
  plan.rules.push_back(
      {0, "filter", chain,
       iptables::ForwardAcceptRule{chain, proto, *source, *target, "", port, plan.comment}});
  plan.rawPackets = iptables::RawAcceptRule{proto, *source, *target, "", port, plan.comment};
}

void planNat(PolicyPlan& plan, const config::PolicyConfig& p, const std::string& proto,
             const std::string& port, const resolver::Resolver& r) {
  std::optional<std::string> target =
      p.To.empty() ? std::string() : resolveEndpoint(r, "to", p.To, plan.findings);
  // Unlike in planForward, a missing `to` ends the plan here, since DNAT needs an address to send
  // packets to.
  if (!target) return;
  if (target->empty()) {
    plan.findings.push_back(
        {Kind::kUnresolved, "to", p.To,
         fmt::format("the target {} resolves to no address", p.To.empty() ? "(empty)" : p.To)});
    return;
  }
  if (p.Nat != "dnat") {
    plan.findings.push_back({Kind::kNotDnat, "", p.Nat,
                             fmt::format("nat {} is not dnat, the only kind that acts", p.Nat)});
    return;
  }
  // Only a finding, not a return: the host rule below can still be placed, when Bind gets an error
  // instead of a process id.
  if (p.Selector.empty()) {
    plan.findings.push_back(
        {Kind::kNoSelector, "selector", "",
         p.Iface.empty() ? std::string("a dnat policy without selector names no container: the "
                                       "Engine has none by the empty name, so no rule is placed")
                         : fmt::format("a dnat policy without selector names no container: the "
                                       "Engine has none by the empty name, so only the host rule "
                                       "on iface {} is placed",
                                       Quote(p.Iface))});
  }
  plan.selector = p.Selector;
  // NeedsProcess and Bind look at the front rule only, so this one must stay first. Bind also
  // clears the whole list when it fails, so a further rule added here would go with it.
  plan.rules.push_back(
      {kUnknownProcess, "nat", "PREROUTING",
       iptables::DnatRule{"", "0.0.0.0/0", proto, port, *target, port, plan.comment}});
  // Kept out of `rules`, so that it is placed only if Bind moves it there.
  if (!p.Iface.empty()) {
    plan.fallback =
        PlannedRule{0, "nat", "PREROUTING",
                    iptables::DnatRule{p.Iface, "", proto, port, *target, port, plan.comment}};
  }
}

}  // namespace

PolicyPlan PlanPolicy(const config::NetworksConfig& cfg, size_t index,
                      const resolver::Resolver& resolver, const std::string& forwardChain) {
  // at() throws std::out_of_range for an index past the last policy.
  const config::PolicyConfig& p = cfg.Policies.at(index);
  PolicyPlan plan;
  plan.index = index;
  plan.comment = CommentOf(p);
  std::string proto = p.Proto.empty() ? "tcp" : p.Proto;
  std::string port = std::to_string(p.Port);
  // Each problem becomes a finding before the return, and nothing is resolved for a policy that
  // has one.
  std::vector<validate::Problem> problems = validate::CheckPolicy(p);
  for (const validate::Problem& problem : problems) {
    plan.findings.push_back({Kind::kRefused, problem.key, "", problem.Text()});
  }
  if (!problems.empty()) return plan;
  // `from` decides first: a policy with both from and nat is planned as a forward policy.
  if (!p.From.empty()) {
    if (!p.Nat.empty() && p.Nat != "dnat") {
      plan.findings.push_back({Kind::kNotDnat, "", p.Nat,
                               fmt::format("nat {} is not dnat and is ignored: a policy with from "
                                           "is a forward policy",
                                           p.Nat)});
    }
    planForward(plan, p, proto, port, resolver, forwardChain);
  } else if (!p.Nat.empty()) {
    planNat(plan, p, proto, port, resolver);
  } else {
    plan.findings.push_back({Kind::kUnhandled, "", "", "neither from nor nat is set"});
  }
  return plan;
}

// iptables takes an IPv4-mapped address for that address and lists it as such: rules written with
// its IPv4 form are then recognised on the next pass, and iptables accepts it as a DNAT target.
std::string PlainIPv4(const std::string& ip) {
  std::optional<config::IPAddress> a = config::ParseIPAddress(ip);
  if (!a || !a->v6) return ip;
  std::string text = a->String();
  return text.find(':') == std::string::npos ? text : ip;
}

bool NeedsProcess(const PolicyPlan& plan) {
  return !plan.rules.empty() && plan.rules.front().pid == kUnknownProcess;
}

void Bind(PolicyPlan& plan, const ContainerProcess& process) {
  // After a first Bind the front rule has a known pid or the list is empty, so a second call
  // changes nothing.
  if (!NeedsProcess(plan)) return;
  // The order matters: value() may be read only after ok(). A default ContainerProcess holds -1 as
  // a good result, so it takes the next branch, which drops the rule without placing the host
  // rule.
  if (!process.pid.ok()) {
    plan.findings.push_back({Kind::kNoProcess, "", plan.selector, process.pid.error().text()});
    plan.rules.clear();
    // Moving out of the optional leaves it engaged with a moved-from rule; the reset at the end
    // clears it.
    if (plan.fallback) plan.rules.push_back(std::move(*plan.fallback));
  } else if (process.pid.value() <= 0) {
    // Process 0 would be read as the host itself.
    plan.findings.push_back({Kind::kNoLiveProcess, "", plan.selector,
                             fmt::format("selector {}: the Docker Engine gave process id {}, "
                                         "which is no process",
                                         Quote(plan.selector), process.pid.value())});
    plan.rules.clear();
  } else if (process.sharesOwn) {
    plan.findings.push_back(
        {Kind::kOwnNamespace, "", plan.selector,
         fmt::format("selector {}: process {} runs in the daemon's own network namespace, so "
                     "its rule would land in the host's nat table",
                     Quote(plan.selector), process.pid.value())});
    plan.rules.clear();
  } else if (!process.unseen.empty()) {
    plan.findings.push_back(
        {Kind::kNoLiveProcess, "", plan.selector,
         fmt::format("selector {}: process {} is not a live process: {}", Quote(plan.selector),
                     process.pid.value(), process.unseen)});
    plan.rules.clear();
  } else {
    plan.rules.front().pid = process.pid.value();
  }
  // Dropped on every path, so that a bound plan offers only what stands in `rules`.
  plan.fallback.reset();
}

}  // namespace corvane::plan
