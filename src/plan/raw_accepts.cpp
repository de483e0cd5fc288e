// Engine 28 drops, in raw PREROUTING, every packet for a container address that does not come in
// on that container's bridge, before the forwarding chain sees it. A forward policy's packets
// (and, where the source's network does not masquerade, their replies) need an accept ahead of
// those drops; each one is tied to the bridge its packets arrive on, so that a sender behind any
// other interface (the LAN, another network) gets nothing from it, whatever its source port.

#include <fmt/format.h>

#include <set>

#include "config/address.h"
#include "plan/plan.h"

namespace corvane::plan {
namespace {

// An address or a block as a block: "10.0.0.7" is 10.0.0.7/32.
std::optional<config::IPNetwork> blockOf(const std::string& text) {
  Result<config::IPNetwork> n =
      config::ParseIPNetwork(text.find('/') == std::string::npos ? text + "/32" : text);
  if (!n.ok()) return std::nullopt;
  return n.value();
}

bool within(const config::IPNetwork& inner, const config::IPNetwork& outer) {
  return outer.prefixLength <= inner.prefixLength && outer.Contains(inner.base);
}

bool overlaps(const config::IPNetwork& a, const config::IPNetwork& b) {
  return a.Contains(b.base) || b.Contains(a.base);
}

// Where the packets from an address or block come in.
struct Ingress {
  enum class Kind { kOutside, kBridge, kUnknown };
  Kind kind = Kind::kUnknown;
  std::string bridge;  // kBridge
  std::string why;     // kUnknown: what stands in the way
};

// A block outside every network of the file is a host beyond the bridges; one inside a network
// comes in on the bridge that Docker's drops name for the addresses in it.
Ingress ingressOf(const std::string& text, const config::NetworksConfig& cfg,
                  const iptables::DockerBridges& bridges) {
  std::optional<config::IPNetwork> block = blockOf(text);
  if (!block) return {Ingress::Kind::kUnknown, "", fmt::format("{} is no address", text)};
  bool inFile = false, withinOne = false;
  for (const auto& [key, net] : cfg.Networks) {
    Result<config::IPNetwork> subnet = net.ParseCIDR();
    if (!subnet.ok()) continue;
    inFile = inFile || overlaps(*block, subnet.value());
    withinOne = withinOne || within(*block, subnet.value());
  }
  if (!inFile) return {Ingress::Kind::kOutside, "", ""};
  if (!withinOne) {
    return {Ingress::Kind::kUnknown, "",
            fmt::format("{} spans more than the subnet of one network of the file", text)};
  }
  std::set<std::string> seen;
  for (const auto& [address, bridge] : bridges.bridgeOf) {
    std::optional<config::IPNetwork> a = blockOf(address);
    if (a && within(*a, *block)) seen.insert(bridge);
  }
  if (seen.size() == 1) return {Ingress::Kind::kBridge, *seen.begin(), ""};
  if (seen.empty()) {
    return {Ingress::Kind::kUnknown, "",
            fmt::format("no drop of Docker's in raw PREROUTING names the bridge of {} (no "
                        "container there runs)",
                        text)};
  }
  return {Ingress::Kind::kUnknown, "",
          fmt::format("Docker's drops put {} behind {} bridges ({})", text, seen.size(),
                      fmt::join(seen, ", "))};
}

// Whether the packets that `block` sends out of its bridge leave with another source address.
bool masqueraded(const std::string& text, const std::string& bridge,
                 const iptables::DockerBridges& bridges) {
  std::optional<config::IPNetwork> block = blockOf(text);
  if (!block) return false;
  for (const iptables::DockerBridges::Masquerade& m : bridges.masquerades) {
    std::optional<config::IPNetwork> source = blockOf(m.source);
    if (source && within(*block, *source) && (m.out == "*" || m.out == "!" + bridge)) return true;
  }
  return false;
}

iptables::RawAcceptRule onInterface(iptables::RawAcceptRule rule, std::string iface) {
  rule.inInterface = std::move(iface);
  return rule;
}

iptables::RawAcceptRule retired(iptables::RawAcceptRule rule) {
  rule.retired = true;
  return rule;
}

}  // namespace

void PlaceRawAccepts(PolicyPlan& plan, const config::NetworksConfig& cfg,
                     const iptables::DockerBridges& bridges) {
  if (!plan.rawPackets || bridges.bridgeOf.empty()) return;
  const iptables::RawAcceptRule& packets = *plan.rawPackets;
  const iptables::RawAcceptRule replies = packets.Reply();
  auto add = [&plan](iptables::RawAcceptRule rule) {
    plan.rules.push_back({0, "raw", "PREROUTING", std::move(rule)});
  };
  auto leftOut = [&plan](const std::string& key, const std::string& text) {
    plan.findings.push_back({Kind::kNoRawAccept, key, "", text});
  };

  Ingress from = ingressOf(packets.source, cfg, bridges);
  std::optional<Ingress> to;
  if (!packets.destination.empty()) to = ingressOf(packets.destination, cfg, bridges);
  bool requestAnywhere = false;
  if (from.kind == Ingress::Kind::kOutside) {
    // A host beyond the bridges: its packets come in on no bridge, and its replies go to an
    // address that no drop names.
    add(packets);
    requestAnywhere = true;
  } else if (from.kind == Ingress::Kind::kUnknown) {
    leftOut("from", fmt::format("its packets get no raw accept: {}", from.why));
  } else if (to && to->kind == Ingress::Kind::kBridge && to->bridge == from.bridge) {
    // Within one bridge nothing meets the drops.
  } else {
    // Packets for a host beyond the bridges meet no drop; their replies may.
    if (!to || to->kind != Ingress::Kind::kOutside) add(onInterface(packets, from.bridge));
    if (!masqueraded(packets.source, from.bridge, bridges)) {
      // Replies come back to the source's own address, which has its drop.
      const std::string why = fmt::format(
          "the replies to {} keep its address (its network does not masquerade)", packets.source);
      if (!to) {
        leftOut("to", fmt::format("{} and may come from anywhere: they get no raw accept", why));
      } else if (to->kind == Ingress::Kind::kBridge) {
        add(onInterface(replies, to->bridge));
      } else if (to->kind == Ingress::Kind::kOutside) {
        leftOut("to", fmt::format("{} and come from {}, outside the file's networks: they get no "
                                  "raw accept",
                                  why, packets.destination));
      } else {
        leftOut("to", fmt::format("{}, but they get no raw accept: {}", why, to->why));
      }
    }
  }
  // Earlier versions accepted these shapes on any interface.
  if (!requestAnywhere) add(retired(packets));
  add(retired(replies));
}

}  // namespace corvane::plan
