#pragma once

#include <string_view>

namespace corvane::docker {

// The highest API version this client speaks, and the version of a daemon that doesn't say.
inline constexpr std::string_view kDefaultAPIVersion = "1.51";
inline constexpr std::string_view kFallbackAPIVersion = "1.24";

// Compares dotted versions part by part as numbers: -1, 0 or 1. A missing part counts as 0,
// and so does a part that is not a number, so "1.9" < "1.10" and "1.40" == "1.40.0".
int CompareVersions(std::string_view a, std::string_view b);

inline bool VersionLess(std::string_view a, std::string_view b) {
  return CompareVersions(a, b) < 0;
}

}  // namespace corvane::docker
