#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace corvane::resolver {

// Finds the addresses that a policy endpoint name stands for, in the address entries of the
// model of the current pass. Not thread-safe: passes never overlap, and only a pass calls it.
class Resolver {
 public:
  explicit Resolver(config::ConfigPtr cfg) : cfg_(std::move(cfg)) {}

  // Later lookups consult `cfg`.
  void SetConfig(config::ConfigPtr cfg) { cfg_ = std::move(cfg); }

  // The `ip` of every entry whose container_name or selector equals `name`; failing that, when
  // `name` holds a "-" after at least one character, of every entry whose container_name or
  // selector begins with the text before the first "-". A name found only by that prefix logs
  // a RESOLVER WARNING naming the first address and its entry; nothing found logs a RESOLVER
  // line. The order is not fixed.
  std::vector<std::string> Resolve(std::string_view name) const;

 private:
  config::ConfigPtr cfg_;
};

Resolver NewResolver(config::ConfigPtr cfg);

}  // namespace corvane::resolver
