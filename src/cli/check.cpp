#include "cli/check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "firewall/firewall.h"
#include "iptables/rule.h"
#include "resolver/resolver.h"

namespace corvane::cli {
namespace {

constexpr const char* kPreamble =
    "IPTABLES is the program chosen at start: /usr/sbin/iptables-legacy when the kernel has a "
    "legacy\n"
    "filter table whose listing shows Docker's DOCKER-USER chain (the host's Docker uses the "
    "legacy\n"
    "tables), /usr/sbin/iptables otherwise; inside a container, /sbin/iptables-legacy or\n"
    "/sbin/iptables likewise.\n"
    "CHAIN is the forwarding chain: DOCKER-USER with the legacy program, FORWARD otherwise.\n"
    "This check runs neither, so it cannot tell which; the daemon's debug trace (DEBUG=1) shows\n"
    "the program, and its ERROR lines the chain.\n";

std::string join(const std::string& head, const std::vector<std::string>& words) {
  std::string s = head;
  for (const std::string& w : words) s += " " + w;
  return s;
}

template <typename Map>
std::vector<std::string> sortedKeys(const Map& m) {
  std::vector<std::string> keys;
  for (const auto& entry : m) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// What the pass makes of an endpoint: an address as written (a ".0" address as its /24 block),
// or the first address that the name resolves to; the note tells when the name stood for more
// than one, since the pass then takes whichever comes first.
struct Endpoint {
  std::string ip;
  std::string note;
};

Endpoint resolveEndpoint(const resolver::Resolver& r, const std::string& name) {
  if (config::IsIP(name)) return {config::ToCIDR(name), ""};
  std::vector<std::string> ips = r.Resolve(name);
  if (ips.empty()) return {};
  std::string note;
  if (ips.size() > 1) {
    std::vector<std::string> sorted = ips;
    std::sort(sorted.begin(), sorted.end());
    note = fmt::format("{} stands for {} addresses ({}); the pass takes the one shown", name,
                       ips.size(), fmt::join(sorted, ", "));
  }
  return {ips.front(), note};
}

void describeNetworks(std::string& out, const config::NetworksConfig& cfg) {
  out += fmt::format("\nnetworks ({}):\n", cfg.Networks.size());
  for (const std::string& key : sortedKeys(cfg.Networks)) {
    const config::NetworkConfig& net = cfg.Networks.at(key);
    out += fmt::format("  {}: Docker network {}, subnet {}, gateway {}", key, net.NetworkName,
                       net.Subnet, net.Gateway);
    Result<config::IPNetwork> subnet = net.ParseCIDR();
    if (!subnet.ok()) {
      out += fmt::format(" - cannot be created: {}\n", subnet.error());
    } else {
      out += ", created when missing with label managed-by=firewall-corvane\n";
    }
  }
}

void describeAddresses(std::string& out, const config::NetworksConfig& cfg) {
  out += fmt::format("\nfixed addresses ({}):\n", cfg.IPs.size());
  for (const std::string& ip : sortedKeys(cfg.IPs)) {
    const config::IPConfig& entry = cfg.IPs.at(ip);
    std::string network = firewall::findNetworkForIP(cfg, ip);
    if (network.empty()) {
      out += fmt::format("  {}: container {} - none: no network's subnet holds this address\n", ip,
                         entry.ContainerName);
    } else {
      out += fmt::format("  {}: container {} attached to network {}\n", ip, entry.ContainerName,
                         network);
    }
  }
}

void describeForward(std::string& out, const resolver::Resolver& r, const config::PolicyConfig& p,
                     const std::string& proto, const std::string& port,
                     const std::string& comment) {
  Endpoint from = resolveEndpoint(r, p.From);
  if (from.ip.empty()) {
    out += fmt::format("    none: from {} resolves to no address\n", p.From);
    return;
  }
  Endpoint to;
  if (!p.To.empty()) {
    to = resolveEndpoint(r, p.To);
    if (to.ip.empty()) {
      out += fmt::format("    none: to {} resolves to no address\n", p.To);
      return;
    }
  }
  iptables::ForwardAcceptRule rule{"CHAIN", proto, from.ip, to.ip, "", port, comment};
  out += "    forward accept: " + join("IPTABLES -w -I CHAIN", rule.Spec()) + "\n";
  out +=
      "    (older copies of it deleted once it is in, and once per chain the rule: IPTABLES -w -I "
      "CHAIN "
      "-m state --state established,related -j ACCEPT)\n";
  for (const Endpoint* e : {&from, &to}) {
    if (!e->note.empty()) out += "    note: " + e->note + "\n";
  }
}

void describeNat(std::string& out, const resolver::Resolver& r, const config::PolicyConfig& p,
                 const std::string& proto, const std::string& port, const std::string& comment) {
  Endpoint to = p.To.empty() ? Endpoint{} : resolveEndpoint(r, p.To);
  if (to.ip.empty()) {
    out += fmt::format("    none: the target {} resolves to no address\n",
                       p.To.empty() ? "(empty)" : p.To);
    return;
  }
  if (p.Nat != "dnat") {
    out += fmt::format("    none: nat {} is not dnat, the only kind that acts\n", p.Nat);
    return;
  }
  iptables::DnatRule inContainer{"", "0.0.0.0/0", proto, port, to.ip, port, comment};
  out += fmt::format(
      "    DNAT inside the network namespace of container {} (PID: its main process): {}\n",
      p.Selector, join("nsenter -t PID -n -- IPTABLES -t nat -I PREROUTING", inContainer.Spec()));
  out += "    (older copies of it in that namespace deleted once it is in)\n";
  if (p.Iface.empty()) {
    out += fmt::format("    when {} does not run: none, the policy names no iface\n", p.Selector);
  } else {
    iptables::DnatRule onHost{p.Iface, "", proto, port, to.ip, port, comment};
    out += fmt::format("    when {} does not run, on the host, unless present: {}\n", p.Selector,
                       join("IPTABLES -w -t nat -I PREROUTING", onHost.Spec()));
  }
  if (!to.note.empty()) out += "    note: " + to.note + "\n";
}

}  // namespace

std::string DescribePass(const std::string& path, const config::ConfigPtr& model) {
  const config::NetworksConfig& cfg = *model;
  std::string out = fmt::format("{}: loaded\n\n{}", path, kPreamble);
  out += "\nevery pass: IPv4 forwarding switched on (/proc/sys/net/ipv4/ip_forward = 1)\n";
  describeNetworks(out, cfg);
  describeAddresses(out, cfg);

  resolver::Resolver r(model);
  out += fmt::format("\npolicies ({}):\n", cfg.Policies.size());
  for (size_t i = 0; i < cfg.Policies.size(); ++i) {
    const config::PolicyConfig& p = cfg.Policies[i];
    std::string proto = p.Proto.empty() ? "tcp" : p.Proto;
    std::string port = std::to_string(p.Port);
    std::string comment = p.Name.empty() ? p.ServiceName : p.Name + "-" + p.ServiceName;
    out += fmt::format("  policy[{}] {}:\n", i, comment.empty() ? "(no comment)" : comment);
    if (!p.From.empty()) {
      describeForward(out, r, p, proto, port, comment);
    } else if (!p.Nat.empty()) {
      describeNat(out, r, p, proto, port, comment);
    } else {
      out += "    none: neither from nor nat is set (the pass logs it as an unhandled pattern)\n";
    }
  }
  return out;
}

int RunCheck(const std::string& path) {
  Result<config::ConfigPtr> cfg = config::Load(path);
  if (!cfg.ok()) {
    std::fprintf(stderr, "corvane-firewall: %s\n", cfg.error().text().c_str());
    return 1;
  }
  std::string text = DescribePass(path, cfg.value());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace corvane::cli
