#pragma once

#include <string>
#include <string_view>

namespace corvane::docker {

// `s` without white space at either end.
std::string_view TrimSpace(std::string_view s);

// The C library's description of an errno value, starting in lower case ("no such file or
// directory"), as the Engine client's causes show it.
std::string ErrnoText(int err);

}  // namespace corvane::docker
