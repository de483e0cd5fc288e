#include "config/address.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <cstring>

namespace corvane::config {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const IPAddress& a) {
  return a.v6 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes.begin());
}

int widthOf(const IPAddress& a) { return a.v6 ? 128 : 32; }

// Four decimal fields of 0 to 255 without leading zeros, nothing else.
std::optional<IPAddress> parseIPv4(std::string_view s) {
  IPAddress a;
  size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    int value = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) {
      value = value * 10 + (s[pos] - '0');
      ++pos;
    }
    size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return std::nullopt;
    a.bytes[field] = static_cast<uint8_t>(value);
  }
  if (pos != s.size()) return std::nullopt;
  return a;
}

// Any text form of an IPv6 address, also one ending in a dotted IPv4 part; no zone. glibc's
// inet_pton takes exactly these forms (its dotted part rejects leading zeros too), but it
// stops at a NUL byte, so the characters are checked first.
std::optional<IPAddress> parseIPv6(std::string_view s) {
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return std::nullopt;
  }
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, s.data(), s.size());
  IPAddress a;
  a.v6 = true;
  if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
  return a;
}

std::string dotted(const uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

// RFC 5952: lower-case hex without leading zeros, the first longest run of two or more zero
// groups written as "::". Written here rather than by inet_ntop, which prints addresses in
// ::/96 with a dotted tail ("::1.2.3.4") where RFC 5952 wants hex groups ("::102:304").
std::string formatIPv6(const std::array<uint8_t, 16>& b) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j;
  }
  if (bestLen < 2) bestStart = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace

std::string IPAddress::String() const {
  if (!v6) return dotted(bytes.data());
  if (isMapped(*this)) return dotted(bytes.data() + 12);
  return formatIPv6(bytes);
}

bool IPNetwork::Contains(const IPAddress& address) const {
  // An IPv4 network holds the IPv4-mapped form of its addresses as well, so that an address
  // written ::ffff:10.0.0.1 finds the network 10.0.0.0/8. An IPv6 network never holds a
  // plain IPv4 address.
  IPAddress a = address;
  if (!base.v6 && isMapped(address)) {
    a = IPAddress{};
    std::copy(address.bytes.begin() + 12, address.bytes.end(), a.bytes.begin());
  }
  if (a.v6 != base.v6 || prefixLength < 0 || prefixLength > widthOf(base)) return false;
  int fullBytes = prefixLength / 8;
  if (!std::equal(base.bytes.begin(), base.bytes.begin() + fullBytes, a.bytes.begin())) {
    return false;
  }
  int restBits = prefixLength % 8;
  if (restBits == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - restBits));
  return (base.bytes[fullBytes] & mask) == (a.bytes[fullBytes] & mask);
}

std::string IPNetwork::String() const {
  // A mapped base keeps its IPv6 form here, so that the text reads back as the same network.
  std::string addr = isMapped(base) ? "::ffff:" + base.String() : base.String();
  return fmt::format("{}/{}", addr, prefixLength);
}

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parseIPv6(text);
  return parseIPv4(text);
}

Result<IPNetwork> ParseIPNetwork(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return Errorf("invalid CIDR {:?}: no \"/\"", text);
  std::string_view addrText = text.substr(0, slash);
  std::string_view bitsText = text.substr(slash + 1);
  std::optional<IPAddress> addr = ParseIPAddress(addrText);
  if (!addr) return Errorf("invalid CIDR {:?}: bad address {:?}", text, addrText);

  // Plain decimal digits without a leading zero or sign; from_chars alone would take "-0".
  int bits = -1;
  bool digitsOnly = !bitsText.empty() && bitsText.size() <= 3 &&
                    bitsText.find_first_not_of("0123456789") == std::string_view::npos &&
                    (bitsText.size() == 1 || bitsText[0] != '0');
  if (digitsOnly) std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (bits < 0 || bits > widthOf(*addr)) {
    return Errorf("invalid CIDR {:?}: bad prefix length {:?}", text, bitsText);
  }

  IPNetwork net{*addr, bits};
  int width = widthOf(*addr);
  for (int bit = bits; bit < width; ++bit) {
    net.base.bytes[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  }
  return net;
}

}  // namespace corvane::config
