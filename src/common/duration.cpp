/*
 * Converts between duration text and a signed 64-bit count of nanoseconds. ParseDuration strips
 * the sign, then adds up number and unit terms in 128-bit arithmetic, refusing a sum that reaches
 * 2^63 before it narrows the result. FormatDuration goes the other way, picking one small unit
 * below a second and hours, minutes and seconds from there on.
 */
#include "common/duration.h"

#include <cstdint>

#include "common/quote.h"

namespace corvane {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr unsigned __int128 kLimit = static_cast<unsigned __int128>(1) << 63;

// Zero means an unknown unit, which no real unit can equal. Microseconds have two spellings
// besides "us", since the micro sign and the Greek mu are different characters that look alike.
uint64_t unitValue(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Writes v / 10^digits with the fraction's trailing zeros (and a bare point) dropped.
std::string fixedPoint(uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string text = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Restores the leading zeros that to_string loses: 1000001 with 6 digits leaves frac 1, which
    // becomes "000001" and gives "1.000001".
    f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    text += "." + f;
  }
  return text;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Errorf("time: invalid duration {}", Quote(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return invalid();
  unsigned __int128 total = 0;
  while (!s.empty()) {
    unsigned __int128 whole = 0;
    size_t digits = 0;
    while (!s.empty() && isDigit(s[0])) {
      whole = whole * 10 + static_cast<unsigned>(s[0] - '0');
      // Checking after each digit keeps `whole` below 2^63, so neither the next step nor the
      // product with a unit can overflow 128 bits.
      if (whole >= kLimit) return invalid();
      s.remove_prefix(1);
      ++digits;
    }
    unsigned __int128 frac = 0, scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && isDigit(s[0])) {
        if (scale < kLimit) {  // digits past nanosecond precision of any unit change nothing
          frac = frac * 10 + static_cast<unsigned>(s[0] - '0');
          scale *= 10;
        }
        s.remove_prefix(1);
        ++digits;
      }
    }
    // Digits on both sides of the point count together, so "5.s" and ".5s" pass while ".s" is
    // refused.
    if (digits == 0) return invalid();
    size_t unitEnd = 0;
    while (unitEnd < s.size() && s[unitEnd] != '.' && !isDigit(s[unitEnd])) ++unitEnd;
    uint64_t unit = unitValue(s.substr(0, unitEnd));
    if (unit == 0) {
      if (unitEnd == 0) return Errorf("time: missing unit in duration {}", Quote(text));
      return Errorf("time: unknown unit {} in duration {}", Quote(s.substr(0, unitEnd)),
                    Quote(text));
    }
    s.remove_prefix(unitEnd);
    // For "1.5s" this adds 1 * 10^9 and 5 * 10^9 / 10, which is 1500000000. Multiplying before
    // dividing keeps the precision, and the division drops what is below a nanosecond.
    total += whole * unit + frac * unit / scale;
    if (total >= kLimit) return invalid();
  }
  auto ns = static_cast<int64_t>(total);
  return Duration(negative ? -ns : ns);
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude does not
  // fit the signed type.
  uint64_t u = ns < 0 ? uint64_t{0} - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u < kSecond) {
    if (u < kMicrosecond) return sign + std::to_string(u) + "ns";
    if (u < kMillisecond) return sign + fixedPoint(u, 3) + "\u00b5s";
    return sign + fixedPoint(u, 6) + "ms";
  }
  uint64_t hours = u / kHour;
  uint64_t minutes = (u % kHour) / kMinute;
  std::string seconds = fixedPoint(u % kMinute, 9) + "s";
  if (hours > 0)
    return sign + std::to_string(hours) + "h" + std::to_string(minutes) + "m" + seconds;
  if (minutes > 0) return sign + std::to_string(minutes) + "m" + seconds;
  return sign + seconds;
}

}  // namespace corvane
