#pragma once

#include <string>
#include <string_view>

namespace corvane::docker {

// `s` without white space at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace corvane::docker
