/*
 * Trimming narrows the caller's view and copies nothing, so the result points into that text.
 */
#include "docker/text.h"

namespace corvane::docker {

std::string_view TrimSpace(std::string_view s) {
  const auto ws = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace corvane::docker
