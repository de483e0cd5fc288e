#include "iptables/docker_bridges.h"

#include "iptables/listing.h"

namespace corvane::iptables {

DockerBridges DockerBridgesOf(std::string_view rawListing, std::string_view natListing) {
  DockerBridges bridges;
  for (const ListedRule& r : ParseListing(rawListing)) {
    if (IsDockersRawDrop(r)) bridges.bridgeOf[r.destination] = r.in->substr(1);
  }
  for (const ListedRule& r : ParseListing(natListing)) {
    if (r.target == "MASQUERADE") bridges.masquerades.push_back({r.source, r.out.value_or("*")});
  }
  return bridges;
}

}  // namespace corvane::iptables
