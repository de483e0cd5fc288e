#include "firewall/default_route.h"

#include <tuple>

namespace corvane::firewall {

std::optional<DefaultRoute> ChooseDefaultRoute(
    const std::map<std::string, docker::EndpointRoute>& routes) {
  const std::pair<const std::string, docker::EndpointRoute>* best = nullptr;
  // The map runs in name order, so on a tie the first seen keeps its place.
  auto rank = [](const docker::EndpointRoute& r) {
    return std::make_tuple(r.gwPriority, !r.ipv6Gateway.empty());
  };
  for (const auto& entry : routes) {
    if (entry.second.gateway.empty()) continue;
    if (!best || rank(entry.second) > rank(best->second)) best = &entry;
  }
  if (!best) return std::nullopt;
  return DefaultRoute{best->first, best->second.gateway, best->second.address};
}

}  // namespace corvane::firewall
