#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace corvane::docker {

// What an inspection tells about a container's state.
struct ContainerState {
  bool hasState = false;  // the answer held a "State" object
  bool running = false;
  int64_t pid = 0;
  // NetworkSettings.Networks: each attached network's fixed address (IPAMConfig.IPv4Address),
  // or its current one (IPAddress) when it has none.
  std::map<std::string, std::string> networks;
};

// The bodies of the Engine's successful answers, decoded as json_decode.h describes. Each one
// fails with the parser's or the type error's text.

// GET /networks: the networks' names.
Result<std::vector<std::string>> DecodeNetworkList(std::string_view body);
// POST /networks/create: checked, nothing kept.
Status DecodeNetworkCreate(std::string_view body);
// GET /containers/NAME/json
Result<ContainerState> DecodeContainerInspect(std::string_view body);

}  // namespace corvane::docker
