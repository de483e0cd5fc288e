#include "resolver/resolver.h"

#include "common/log.h"

namespace corvane::resolver {

Resolver NewResolver(config::ConfigPtr cfg) { return Resolver(std::move(cfg)); }

std::vector<std::string> Resolver::Resolve(std::string_view name) const {
  std::vector<std::string> ips;
  if (!cfg_) return ips;
  for (const auto& [key, entry] : cfg_->IPs) {
    if (entry.ContainerName == name || entry.Selector == name) ips.push_back(entry.IP);
  }
  auto hyphen = name.find('-');
  if (ips.empty() && hyphen != std::string_view::npos) {
    std::string_view prefix = name.substr(0, hyphen);
    for (const auto& [key, entry] : cfg_->IPs) {
      if (entry.ContainerName.starts_with(prefix) || entry.Selector.starts_with(prefix)) {
        ips.push_back(entry.IP);
      }
    }
  }
  if (ips.empty()) Logf("RESOLVER: no IP found for {} in networks.json config", name);
  return ips;
}

}  // namespace corvane::resolver
