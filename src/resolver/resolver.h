#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace corvane::resolver {

// How a name that no entry bears was found: by the text before its first "-".
struct PrefixMatch {
  std::string prefix;
  std::string entry;  // the key of the first entry found, whose ip comes first
  std::string field;  // "container_name" or "selector", whichever begins with the prefix
  std::string value;  // that field's text
};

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
  // line. The order is not fixed. `byPrefix`, when given, receives how a name found only by
  // its prefix was found, and is left alone otherwise.
  std::vector<std::string> Resolve(std::string_view name, PrefixMatch* byPrefix = nullptr) const;

 private:
  config::ConfigPtr cfg_;
};

Resolver NewResolver(config::ConfigPtr cfg);

}  // namespace corvane::resolver
