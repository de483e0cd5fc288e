#include "resolver/resolver.h"

#include "common/log.h"

namespace corvane::resolver {

Resolver NewResolver(config::ConfigPtr cfg) { return Resolver(std::move(cfg)); }

std::vector<std::string> Resolver::Resolve(std::string_view name, PrefixMatch* byPrefix) const {
  std::vector<std::string> ips;
  if (!cfg_) return ips;
  for (const auto& [key, entry] : cfg_->IPs) {
    if (entry.ContainerName == name || entry.Selector == name) ips.push_back(entry.IP);
  }
  auto hyphen = name.find('-');
  // An empty prefix (a name that begins with "-") would match every entry, so it matches none.
  if (ips.empty() && hyphen != std::string_view::npos && hyphen > 0) {
    std::string_view prefix = name.substr(0, hyphen);
    const std::string* firstKey = nullptr;
    const config::IPConfig* first = nullptr;
    for (const auto& [key, entry] : cfg_->IPs) {
      if (entry.ContainerName.starts_with(prefix) || entry.Selector.starts_with(prefix)) {
        if (first == nullptr) {
          firstKey = &key;
          first = &entry;
        }
        ips.push_back(entry.IP);
      }
    }
    // No entry bears this name, so whatever the prefix found may be another container: the
    // operator should know which address stands in for it.
    if (first != nullptr) {
      const bool byName = first->ContainerName.starts_with(prefix);
      std::string others =
          ips.size() > 1 ? fmt::format(", the first of {} entries that match it", ips.size()) : "";
      Logf(
          "RESOLVER: WARNING no entry is named {}; it resolves by its prefix {} to {}, the ip of "
          "entry {} ({} {}){}",
          name, prefix, first->IP, *firstKey, byName ? "container_name" : "selector",
          byName ? first->ContainerName : first->Selector, others);
      if (byPrefix != nullptr) {
        *byPrefix =
            PrefixMatch{std::string(prefix), *firstKey, byName ? "container_name" : "selector",
                        byName ? first->ContainerName : first->Selector};
      }
    }
  }
  if (ips.empty()) Logf("RESOLVER: no IP found for {} in networks.json config", name);
  return ips;
}

}  // namespace corvane::resolver
