#include "cli/check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/quote.h"
#include "common/read_file.h"
#include "config/json_text.h"
#include "config/key_report.h"
#include "firewall/firewall.h"
#include "iptables/batch.h"
#include "iptables/rule.h"
#include "resolver/resolver.h"
#include "validate/validate.h"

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

// The words as an iptables-restore line carries them, so that a comment with a space shows as
// one quoted word. A word that no line can carry never gets here (the checks refuse it first);
// should one, it shows quoted with its controls escaped.
std::string join(const std::string& head, const std::vector<std::string>& words) {
  std::string s = head;
  for (const std::string& w : words) {
    Result<std::string> word = iptables::RestoreWord(w);
    // Appended in two steps: g++ 12 at -O3 warns falsely (-Wrestrict) about " " + std::string.
    s += ' ';
    s += word.ok() ? word.value() : Quote(w);
  }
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
// `problem` is set when the name resolves to an entry whose ip no rule may carry; `warning` when
// it stands for a block.
struct Endpoint {
  std::string ip;
  std::string note;
  std::string problem;
  std::string warning;
};

// The IPv4 form of an IPv4-mapped address, as the pass writes it.
std::string plainIPv4(const std::string& ip) {
  std::optional<config::IPAddress> a = config::ParseIPAddress(ip);
  if (!a || !a->v6) return ip;
  std::string text = a->String();
  return text.find(':') == std::string::npos ? text : ip;
}

Endpoint resolveEndpoint(const resolver::Resolver& r, const char* key, const std::string& name) {
  if (config::IsIP(name)) return {plainIPv4(config::ToCIDR(name)), "", "", ""};
  std::vector<std::string> ips = r.Resolve(name);
  if (ips.empty()) return {};
  Endpoint e;
  if (ips.size() > 1) {
    std::vector<std::string> sorted = ips;
    std::sort(sorted.begin(), sorted.end());
    e.note = fmt::format("{} stands for {} addresses ({}); the pass takes the one shown", name,
                         ips.size(), fmt::join(sorted, ", "));
  }
  Result<std::string> address = validate::RuleAddress(ips.front());
  if (!address.ok()) {
    e.problem = fmt::format("{} {}: the entry's ip {} is refused: {}", key, Quote(name),
                            Quote(ips.front()), address.error().text());
    return e;
  }
  e.ip = address.value();
  if (validate::IsBlock(e.ip)) {
    e.warning =
        fmt::format("{} {} stands for the block {}, not for one address", key, Quote(name), e.ip);
  }
  return e;
}

// Counts what the check finds unusable.
struct Findings {
  int problems = 0;
};

// A line of a policy, an entry or a network that costs it: counted.
void problem(std::string& out, Findings& f, const std::string& indent, const std::string& text) {
  ++f.problems;
  out += indent + text + "\n";
}

void describeKeys(std::string& out, Findings& f, const std::vector<std::string>& notes) {
  if (notes.empty()) return;
  out += fmt::format("\nkeys ({}):\n", notes.size());
  for (const std::string& note : notes) problem(out, f, "  ", "warning: " + EscapeControls(note));
}

void describeNetworks(std::string& out, Findings& f, const config::NetworksConfig& cfg) {
  out += fmt::format("\nnetworks ({}):\n", cfg.Networks.size());
  for (const std::string& key : sortedKeys(cfg.Networks)) {
    const config::NetworkConfig& net = cfg.Networks.at(key);
    out += EscapeControls(fmt::format("  {}: Docker network {}, subnet {}, gateway {}", key,
                                      net.NetworkName, net.Subnet, net.Gateway));
    std::vector<validate::Problem> problems = validate::CheckNetwork(net);
    bool subnetBad = !problems.empty() && problems.front().key == "subnet";
    if (subnetBad) {
      ++f.problems;
      out +=
          EscapeControls(fmt::format(" - cannot be created: {}", problems.front().reason)) + "\n";
    } else {
      out += ", created when missing with label managed-by=firewall-corvane\n";
    }
    for (size_t i = subnetBad ? 1 : 0; i < problems.size(); ++i) {
      problem(out, f, "    ", "problem: " + problems[i].Text());
    }
  }
}

void describeAddresses(std::string& out, Findings& f, const config::NetworksConfig& cfg) {
  out += fmt::format("\nfixed addresses ({}):\n", cfg.IPs.size());
  for (const std::string& ip : sortedKeys(cfg.IPs)) {
    const config::IPConfig& entry = cfg.IPs.at(ip);
    std::string network = firewall::findNetworkForIP(cfg, ip);
    if (network.empty()) {
      ++f.problems;
      out += EscapeControls(
                 fmt::format("  {}: container {} - none: no network's subnet holds this address",
                             ip, entry.ContainerName)) +
             "\n";
    } else {
      out += EscapeControls(fmt::format("  {}: container {} attached to network {}", ip,
                                        entry.ContainerName, network)) +
             "\n";
    }
    if (std::optional<validate::Problem> bad = validate::CheckAddressEntry(entry)) {
      problem(out, f, "    ",
              "problem: " + bad->Text() + "; a policy that names this entry places no rule");
    }
  }
}

// Reports the endpoint's problem or its absence as the policy's; false when it gives no rule.
bool usable(std::string& out, Findings& f, const Endpoint& e, const std::string& none) {
  if (!e.problem.empty()) {
    problem(out, f, "    ", "problem: " + e.problem);
    out += "    none: the pass refuses this policy\n";
    return false;
  }
  if (e.ip.empty()) {
    problem(out, f, "    ", none);
    return false;
  }
  if (!e.warning.empty()) problem(out, f, "    ", "warning: " + e.warning);
  return true;
}

void describeForward(std::string& out, Findings& f, const resolver::Resolver& r,
                     const config::PolicyConfig& p, const std::string& proto,
                     const std::string& port, const std::string& comment) {
  Endpoint from = resolveEndpoint(r, "from", p.From);
  if (!usable(out, f, from,
              EscapeControls(fmt::format("none: from {} resolves to no address", p.From)))) {
    return;
  }
  Endpoint to;
  if (!p.To.empty()) {
    to = resolveEndpoint(r, "to", p.To);
    if (!usable(out, f, to,
                EscapeControls(fmt::format("none: to {} resolves to no address", p.To)))) {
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

void describeNat(std::string& out, Findings& f, const resolver::Resolver& r,
                 const config::PolicyConfig& p, const std::string& proto, const std::string& port,
                 const std::string& comment) {
  Endpoint to = p.To.empty() ? Endpoint{} : resolveEndpoint(r, "to", p.To);
  if (!usable(out, f, to,
              EscapeControls(fmt::format("none: the target {} resolves to no address",
                                         p.To.empty() ? "(empty)" : p.To)))) {
    return;
  }
  if (p.Nat != "dnat") {
    problem(
        out, f, "    ",
        EscapeControls(fmt::format("none: nat {} is not dnat, the only kind that acts", p.Nat)));
    return;
  }
  iptables::DnatRule inContainer{"", "0.0.0.0/0", proto, port, to.ip, port, comment};
  out += fmt::format(
      "    DNAT inside the network namespace of container {} (PID: its main process; refused when "
      "that is the daemon's own namespace): {}\n",
      EscapeControls(p.Selector),
      join("nsenter -t PID -n -- IPTABLES -t nat -I PREROUTING", inContainer.Spec()));
  out += "    (older copies of it in that namespace deleted once it is in)\n";
  if (p.Iface.empty()) {
    out += fmt::format("    when {} does not run: none, the policy names no iface\n",
                       EscapeControls(p.Selector));
  } else {
    iptables::DnatRule onHost{p.Iface, "", proto, port, to.ip, port, comment};
    out += fmt::format("    when {} does not run, on the host, unless present: {}\n",
                       EscapeControls(p.Selector),
                       join("IPTABLES -w -t nat -I PREROUTING", onHost.Spec()));
  }
  if (!to.note.empty()) out += "    note: " + to.note + "\n";
}

}  // namespace

Check DescribePass(const std::string& path, const config::ConfigPtr& model,
                   const std::vector<std::string>& keyNotes) {
  const config::NetworksConfig& cfg = *model;
  Findings f;
  std::string out = fmt::format("{}: loaded\n\n{}", EscapeControls(path), kPreamble);
  out += "\nevery pass: IPv4 forwarding switched on (/proc/sys/net/ipv4/ip_forward = 1)\n";
  describeKeys(out, f, keyNotes);
  describeNetworks(out, f, cfg);
  describeAddresses(out, f, cfg);

  resolver::Resolver r(model);
  out += fmt::format("\npolicies ({}):\n", cfg.Policies.size());
  for (size_t i = 0; i < cfg.Policies.size(); ++i) {
    const config::PolicyConfig& p = cfg.Policies[i];
    std::string proto = p.Proto.empty() ? "tcp" : p.Proto;
    std::string port = std::to_string(p.Port);
    std::string comment = p.Name.empty() ? p.ServiceName : p.Name + "-" + p.ServiceName;
    out += fmt::format("  policy[{}] {}:\n", i,
                       comment.empty() ? "(no comment)" : EscapeControls(comment));
    std::vector<validate::Problem> problems = validate::CheckPolicy(p);
    for (const validate::Problem& bad : problems) problem(out, f, "    ", "problem: " + bad.Text());
    if (!problems.empty()) {
      out += "    none: the pass refuses this policy\n";
    } else if (!p.From.empty()) {
      describeForward(out, f, r, p, proto, port, comment);
    } else if (!p.Nat.empty()) {
      describeNat(out, f, r, p, proto, port, comment);
    } else {
      problem(out, f, "    ",
              "none: neither from nor nat is set (the pass logs it as an unhandled pattern)");
    }
  }
  if (f.problems == 0) {
    out += "\nno problems: every network, address and policy is usable\n";
  } else {
    out += fmt::format(
        "\n{} {} (the lines marked warning, problem or none): the file loads, and each costs only "
        "its entry or policy\n",
        f.problems, f.problems == 1 ? "problem" : "problems");
  }
  return Check{std::move(out), f.problems};
}

int RunCheck(const std::string& path) {
  Result<config::ConfigPtr> cfg = config::Load(path);
  if (!cfg.ok()) {
    std::fprintf(stderr, "corvane-firewall: %s\n", cfg.error().text().c_str());
    return kCheckDoesNotLoad;
  }
  // The key report reads the text again: Load keeps none of it.
  std::string text;
  std::vector<std::string> notes;
  if (!ReadWholeFile(path, text,
                     ReadLimits{.maxBytes = config::kMaxConfigBytes, .strictOwnership = true})) {
    notes = config::ReportKeys(config::replaceInvalidStringText(text));
  }
  Check check = DescribePass(path, cfg.value(), notes);
  std::fwrite(check.text.data(), 1, check.text.size(), stdout);
  std::fflush(stdout);
  return check.problems == 0 ? kCheckUsable : kCheckProblems;
}

}  // namespace corvane::cli
