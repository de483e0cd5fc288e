#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "docker/engine.h"

namespace corvane::docker {

// What an inspection tells about a container's state.
struct ContainerState {
  std::string id;         // Id: the full container ID
  std::string name;       // Name, as the Engine writes it: "/NAME"
  bool hasState = false;  // the answer held a "State" object
  bool running = false;
  int64_t pid = 0;
  // State.Status: "created", "running", "restarting", "exited", "dead", ...; "" when the
  // Engine does not say.
  std::string status;
  // NetworkSettings.Networks: each attached network's fixed address (IPAMConfig.IPv4Address),
  // or its current one (IPAddress) when it has none.
  std::map<std::string, std::string> networks;
  // The same networks: IPAddress, Gateway, IPv6Gateway and GwPriority.
  std::map<std::string, EndpointRoute> routes;
};

// One entry of a container list.
struct ContainerSummary {
  std::string id;
  std::vector<std::string> names;  // as the Engine writes them, with their leading "/"
  int64_t pid = 0;                 // 0 when the list does not carry it
};

// One network of a list: its name and the subnet and gateway of each of its address pools
// (IPAM.Config), as the Engine writes them.
struct NetworkSummary {
  std::string name;
  std::vector<std::pair<std::string, std::string>> pools;  // subnet, gateway ("" when unsaid)
};

// The bodies of the Engine's successful answers, decoded as json_decode.h describes. Each one
// fails with the parser's or the type error's text.

// GET /networks: the networks' names and address pools.
Result<std::vector<NetworkSummary>> DecodeNetworkList(std::string_view body);
// POST /networks/create: checked, nothing kept.
Status DecodeNetworkCreate(std::string_view body);
// GET /containers/NAME/json
Result<ContainerState> DecodeContainerInspect(std::string_view body);
// GET /containers/json
Result<std::vector<ContainerSummary>> DecodeContainerList(std::string_view body);
// GET /info: FirewallBackend.Driver ("iptables", "nftables"), "" when the Engine does not say.
Result<std::string> DecodeFirewallBackend(std::string_view body);

}  // namespace corvane::docker
