#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "config/address.h"

namespace corvane::config {

// One network entry. Fields hold the file's strings as written.
struct NetworkConfig {
  std::string NetworkName;
  std::string Subnet;
  std::string Gateway;

  // The network of `Subnet`, or "failed to parse subnet <subnet>: <why>".
  Result<IPNetwork> ParseCIDR() const;
};

// One address entry; its key in `IPs` is the address the container gets.
struct IPConfig {
  std::string IP;
  std::string ContainerName;
  std::string Selector;
  std::string ServiceName;
};

// One firewall policy.
struct PolicyConfig {
  std::string ServiceName;
  std::string ContainerName;
  std::string Selector;
  std::string From;
  std::string To;
  int64_t Port = 0;
  std::string Proto;
  std::string Name;
  std::string Iface;
  std::string Nat;
};

// The whole file. Never changed once loaded; shared read-only by its holders.
struct NetworksConfig {
  std::unordered_map<std::string, NetworkConfig> Networks;
  std::unordered_map<std::string, IPConfig> IPs;
  std::vector<PolicyConfig> Policies;
};

using ConfigPtr = std::shared_ptr<const NetworksConfig>;

// The largest file that Load reads.
inline constexpr size_t kMaxConfigBytes = 16u << 20;

// Reads and decodes the file at `path`: a whole model, or "failed to read config file ..." /
// "failed to parse config file ..." and no model. The file must be owned by root or by the
// daemon's user, be writable by no one else, and hold at most kMaxConfigBytes.
Result<ConfigPtr> Load(const std::string& path);

// A loaded model with the key report (ReportKeys) of the very text it was decoded from.
struct NotedConfig {
  ConfigPtr model;
  std::vector<std::string> keyNotes;
};

// Load, reading the file once for both the model and its key report.
Result<NotedConfig> LoadNoted(const std::string& path);

// Decodes JSON text into a model; the error is the decoder's own text. Load's second step.
Result<ConfigPtr> Decode(std::string_view json);

// True when `s` is an IPv4 address, or an IPv6 address in ::ffff:0:0/96.
bool IsIP(std::string_view s);

// An address whose last IPv4 byte is 0 becomes its /24 block ("10.1.2.0" -> "10.1.2.0/24");
// every other text comes back unchanged.
std::string ToCIDR(std::string_view ip);

}  // namespace corvane::config
