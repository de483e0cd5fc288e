#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::iptables {

// What Docker's own rules on the host say of its bridges, which the raw accepts are tied to.
struct DockerBridges {
  // Each container address that raw PREROUTING drops when it comes from outside its bridge
  // ("-d ADDRESS ! -i BRIDGE -j DROP"), with that bridge: "10.42.1.10" -> "br-0123456789ab".
  std::map<std::string, std::string> bridgeOf;
  // The masquerade rules of nat POSTROUTING: their source block ("10.42.1.0/24") and out
  // interface as listed ("!br-0123456789ab", "*").
  struct Masquerade {
    std::string source;
    std::string out;
    bool operator==(const Masquerade&) const = default;
  };
  std::vector<Masquerade> masquerades;
};

// The bridges that verbose listings of raw PREROUTING and nat POSTROUTING show.
DockerBridges DockerBridgesOf(std::string_view rawListing, std::string_view natListing);

}  // namespace corvane::iptables
