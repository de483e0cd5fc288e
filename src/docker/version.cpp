/*
 * Orders dotted version strings by numeric value. Both strings are split at the dots, each part is
 * turned into a number, and the first pair that differs decides. The shorter version is padded
 * with zeros, and values too large for int64 saturate instead of overflowing.
 */
#include "docker/version.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvane::docker {
namespace {

// One part as a number: an optional sign and decimal digits, saturating at the int64 limits;
// anything else is 0.
int64_t partValue(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const int d = c - '0';
    // Tests v * 10 + d > max without computing it. With v = 922337203685477580, d = 7 still fits
    // and gives exactly the maximum, while d = 8 saturates.
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) {
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    v = v * 10 + d;
  }
  return negative ? -v : v;
}

std::vector<std::string_view> split(std::string_view v) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  for (;;) {
    const size_t dot = v.find('.', pos);
    // An npos count takes the rest of the string, so "" yields one empty part, which counts as 0.
    parts.push_back(v.substr(pos, dot == std::string_view::npos ? dot : dot - pos));
    if (dot == std::string_view::npos) return parts;
    pos = dot + 1;
  }
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  const auto pa = split(a);
  const auto pb = split(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const int64_t x = i < pa.size() ? partValue(pa[i]) : 0;
    const int64_t y = i < pb.size() ? partValue(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace corvane::docker
