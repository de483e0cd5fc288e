#include "conntrack/flow.h"

#include <fmt/format.h>

#include "config/address.h"

namespace corvane::conntrack {
namespace {

// An address or a block as a block; nothing for the empty text (any address) or a text that
// is neither.
std::optional<config::IPNetwork> blockOf(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (std::optional<config::IPAddress> a = config::ParseIPAddress(text)) {
    return config::IPNetwork{*a, a->v6 ? 128 : 32};
  }
  Result<config::IPNetwork> n = config::ParseIPNetwork(text);
  if (!n.ok()) return std::nullopt;
  return n.value();
}

// Whether the addresses `outer` stands for hold all that `inner` stands for.
bool holds(const std::string& outer, const std::string& inner) {
  if (outer.empty() || outer == inner) return true;
  if (inner.empty()) return false;
  std::optional<config::IPNetwork> o = blockOf(outer);
  std::optional<config::IPNetwork> i = blockOf(inner);
  return o && i && o->base.v6 == i->base.v6 && o->prefixLength <= i->prefixLength &&
         o->Contains(i->base);
}

}  // namespace

bool Flow::SameConnections(const Flow& o) const {
  return pid == o.pid && proto == o.proto && source == o.source && destination == o.destination &&
         port == o.port && natAddress == o.natAddress && natPort == o.natPort;
}

bool Flow::Covers(const Flow& o) const {
  return pid == o.pid && proto == o.proto && port == o.port && natAddress == o.natAddress &&
         natPort == o.natPort && holds(source, o.source) && holds(destination, o.destination);
}

std::string Flow::Describe() const {
  if (!natAddress.empty()) {
    std::string where = pid == 0 ? "on the host" : fmt::format("in process {}", pid);
    return fmt::format("{} port {} to {}:{} {}", proto, port, natAddress, natPort, where);
  }
  return fmt::format("{} from {} to {} port {}", proto, source.empty() ? "any address" : source,
                     destination.empty() ? "any address" : destination, port);
}

std::optional<Flow> FlowOf(int64_t pid, const iptables::RuleStep& rule) {
  if (const auto* r = std::get_if<iptables::ForwardAcceptRule>(&rule)) {
    return Flow{0, r->proto, r->source, r->destination, r->destinationPort, "", "", r->comment};
  }
  if (const auto* r = std::get_if<iptables::DnatRule>(&rule)) {
    // A container's rule matches any destination: only its port and target tell its
    // connections. The host's rule is the interface fallback.
    return Flow{r->inInterface.empty() ? pid : 0,
                r->proto,
                "",
                "",
                r->destinationPort,
                r->toAddress,
                r->toPort,
                r->comment};
  }
  return std::nullopt;
}

std::vector<Flow> Revoked(const std::vector<Flow>& before, const std::vector<Flow>& now) {
  std::vector<Flow> revoked;
  for (const Flow& f : before) {
    bool keep = true;
    for (const Flow& n : now) keep = keep && !n.Covers(f);
    for (const Flow& r : revoked) keep = keep && !r.SameConnections(f);
    if (keep) revoked.push_back(f);
  }
  return revoked;
}

}  // namespace corvane::conntrack
