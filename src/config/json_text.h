#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::config {

// Fails for the two things that the JSON reader would let through although they make a text
// invalid: a UTF-8 byte-order mark in front (the reader skips it) and a NUL byte anywhere
// (the reader takes it for the end of the input, so text after it would go unseen).
Status checkJsonFraming(std::string_view text);

// Rewrites, inside string literals only, what common JSON decoders take leniently but the
// reader rejects: each byte that is not part of valid UTF-8 becomes U+FFFD, and a \u escape
// of a surrogate that is not half of a high-low pair becomes \ufffd. Everything else is kept
// byte for byte, so a text that is invalid for any other reason stays invalid.
std::string replaceInvalidStringText(std::string_view text);

}  // namespace corvane::config
