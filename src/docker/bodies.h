#pragma once

#include <string>

namespace corvane::docker {

// The label that marks the networks this system creates. Written, never read back.
inline constexpr const char* kManagedByLabel = "managed-by";
inline constexpr const char* kManagedByValue = "firewall-corvane";

// The "filters" value of a network list by name: {"name":{"<name>":true}}, or for API versions
// below 1.22 {"name":["<name>"]}. Not yet URL-encoded.
std::string NameFilter(const std::string& name, const std::string& version);

// The "filters" value of a container list of the running ones: {"status":["running"]}. Not yet
// URL-encoded.
std::string RunningFilter();

// The body of a bridge network create. "CheckDuplicate" is sent only below API version 1.44.
std::string CreateNetworkBody(const std::string& name, const std::string& subnet,
                              const std::string& gateway, const std::string& version);

// The body of attaching a container with a fixed IPv4 address.
std::string ConnectBody(const std::string& container, const std::string& ip);

}  // namespace corvane::docker
