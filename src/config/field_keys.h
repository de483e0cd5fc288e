#pragma once

#include <array>
#include <string_view>

namespace corvane::config {

// The file's keys of each record, in the order of the record's fields.
inline constexpr std::array<std::string_view, 3> kTopKeys = {"networks", "ips", "policies"};
inline constexpr std::array<std::string_view, 3> kNetworkKeys = {"network_name", "subnet",
                                                                 "gateway"};
inline constexpr std::array<std::string_view, 4> kIPKeys = {"ip", "container_name", "selector",
                                                            "service_name"};
inline constexpr std::array<std::string_view, 10> kPolicyKeys = {
    "service_name", "container_name", "selector", "from",  "to",
    "port",         "proto",          "name",     "iface", "nat"};

}  // namespace corvane::config
