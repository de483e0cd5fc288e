#pragma once

#include <string>
#include <string_view>

namespace corvane {

// The text between double quotes, with a backslash before '"' and '\', C escapes for control
// characters (\n, \t, ...), \xNN for other control bytes and for bytes that are not UTF-8.
std::string Quote(std::string_view text);

}  // namespace corvane
