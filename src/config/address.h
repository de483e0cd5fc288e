#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::config {

// An IPv4 or IPv6 address. IPv4 addresses are kept in 4 bytes; an IPv6 address, also an
// IPv4-mapped one, in 16.
struct IPAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // the first 4 hold an IPv4 address

  // Dotted decimal for IPv4 and for IPv4-mapped IPv6; RFC 5952 for other IPv6 addresses.
  std::string String() const;
  bool operator==(const IPAddress&) const = default;
};

// An address block: the base address with every bit after the prefix cleared.
struct IPNetwork {
  IPAddress base;
  int prefixLength = 0;

  bool Contains(const IPAddress& address) const;
  // "10.0.1.0/24"
  std::string String() const;
  bool operator==(const IPNetwork&) const = default;
};

// An IPv4 address in dotted decimal (four fields of 0 to 255, no leading zeros) or an IPv6
// address in any of its text forms, without a zone. Nothing may stand before or after.
std::optional<IPAddress> ParseIPAddress(std::string_view text);

// An address as above, "/", and a decimal prefix length no larger than its width.
// "10.1.2.3/16" gives 10.1.0.0/16. The error says what is wrong with the text.
Result<IPNetwork> ParseIPNetwork(std::string_view text);

}  // namespace corvane::config
