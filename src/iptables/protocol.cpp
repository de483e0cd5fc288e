/*
 * Turns protocol names into decimal text so that different spellings of one protocol compare
 * equal. Both converters take off a leading "!", lower the case and try the built-in names first;
 * ProtocolNumber alone then falls back on its lookup, by default the system's table. A name that
 * stays unknown comes back in lower case, not as an error.
 */
#include "iptables/protocol.h"

#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace corvane::iptables {
namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The number of a number or of a name iptables prints itself; nothing for other names.
std::optional<std::string> known(const std::string& name) {
  if (allDigits(name)) {
    // Without leading zeros; a text too long for a small number stays as it is.
    if (name.size() > 9) return name;
    // Nine digits at most, so stoul cannot overflow: "006" gives "6".
    return std::to_string(std::stoul(name));
  }
  static constexpr std::pair<std::string_view, int> kKnown[] = {
      {"all", 0},  {"icmp", 1},      {"tcp", 6},       {"udp", 17},       {"dccp", 33},
      {"esp", 50}, {"ah", 51},       {"icmpv6", 58},   {"ipv6-icmp", 58}, {"sctp", 132},
      {"mh", 135}, {"ipv6-mh", 135}, {"udplite", 136},
  };
  for (const auto& [k, number] : kKnown) {
    if (name == k) return std::to_string(number);
  }
  return std::nullopt;
}

std::string negated(std::string text) {
  std::string out = "!";
  out += text;
  return out;
}

}  // namespace

std::optional<int> SystemProtocolLookup(const std::string& name) {
  protoent entry;
  protoent* found = nullptr;
  char buf[1024];
  // A name not found also returns 0 but leaves `found` null, so both are checked; a buffer too
  // small fails and counts as unknown.
  if (getprotobyname_r(name.c_str(), &entry, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return found->p_proto;
  }
  return std::nullopt;
}

std::string ProtocolNumber(std::string_view text, const ProtocolLookup& lookup) {
  // With a lookup that holds gre as 47, "!GRE" asks for "gre" and gives "!47".
  if (text.starts_with("!")) return negated(ProtocolNumber(text.substr(1), lookup));
  std::string name = lower(text);
  if (std::optional<std::string> number = known(name)) return *number;
  if (std::optional<int> number = lookup(name)) return std::to_string(*number);
  return name;
}

std::string KnownProtocolNumber(std::string_view text) {
  if (text.starts_with("!")) return negated(KnownProtocolNumber(text.substr(1)));
  std::string name = lower(text);
  return known(name).value_or(name);
}

}  // namespace corvane::iptables
