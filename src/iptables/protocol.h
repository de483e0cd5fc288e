#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::iptables {

// The number of a protocol name in the system's protocol table, or nothing for a name it does
// not hold. Reading the table opens /etc/protocols (through NSS) each time.
using ProtocolLookup = std::function<std::optional<int>(const std::string& name)>;
std::optional<int> SystemProtocolLookup(const std::string& name);

// A protocol as a decimal number, so that "tcp", "TCP" and "6" compare equal; "!P" gives
// "!" and the number of P. Numbers and the names iptables prints itself are known without
// `lookup`; other names go to `lookup`, and a name it does not know stays, in lower case.
std::string ProtocolNumber(std::string_view text,
                           const ProtocolLookup& lookup = SystemProtocolLookup);

// The same for a match word of a listing, which names a protocol only when it is the protocol
// match's own word: iptables prints that as one of the names it knows, so `lookup` is never
// needed and ordinary words ("dpt:80", "ctstate") cost no table read.
std::string KnownProtocolNumber(std::string_view text);

}  // namespace corvane::iptables
