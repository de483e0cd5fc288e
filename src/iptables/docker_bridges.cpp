#include "iptables/docker_bridges.h"

#include "iptables/listing.h"

namespace corvane::iptables {

DockerBridges DockerBridgesOf(std::string_view rawListing, std::string_view natListing) {
  DockerBridges bridges;
  for (const ListedRule& r : ParseListing(rawListing)) {
    if (IsDockersRawDrop(r)) bridges.bridgeOf[r.destination] = r.in->substr(1);
  }
  for (const ListedRule& r : ParseListing(natListing)) {
    // A network's own masquerade rewrites its subnet's traffic to anywhere. One that names a
    // destination or a port (Docker's hairpin for a published port, -s C -d C --dport P) rewrites
    // only that traffic, and says nothing of the replies to other flows.
    if (r.target == "MASQUERADE" && r.destination == "0.0.0.0/0" && r.matches.empty()) {
      bridges.masquerades.push_back({r.source, r.out.value_or("*")});
    }
  }
  return bridges;
}

}  // namespace corvane::iptables
