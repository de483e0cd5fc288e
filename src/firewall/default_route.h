#pragma once

#include <map>
#include <optional>
#include <string>

#include "docker/engine.h"

namespace corvane::firewall {

// The network whose gateway a container's default IPv4 route goes through.
struct DefaultRoute {
  std::string network;
  std::string gateway;
  std::string address;  // the container's address on that network: where its traffic leaves from
};

// Docker's choice among the networks a container is on, as the Engine makes it each time an
// endpoint joins or leaves: the highest gateway priority first (Engine 28 on; all 0 before),
// then a network with both an IPv4 and an IPv6 gateway, then the network name in byte order
// ("bridge" before "net-b", "app" before "bridge"). Only networks with an IPv4 gateway count,
// so a container that does not run (no gateways shown) has none. Internal networks, which
// Docker passes over, cannot be told apart in an inspection and count like the others.
std::optional<DefaultRoute> ChooseDefaultRoute(
    const std::map<std::string, docker::EndpointRoute>& routes);

}  // namespace corvane::firewall
