#pragma once

#include <string_view>

namespace corvane::config {

// True when `key` equals `name` under Unicode simple case folding. `name` is a field key of
// the file and holds ASCII only, so besides the ASCII letters the only characters that can
// match are the two whose fold class holds an ASCII letter: KELVIN SIGN U+212A (k) and LATIN
// SMALL LETTER LONG S U+017F (s). `key` is UTF-8.
bool foldEquals(std::string_view key, std::string_view name);

}  // namespace corvane::config
