#pragma once

#include <string_view>

#include "common/error.h"
#include "config/config.h"

namespace corvane::config {

// Decodes one JSON text into `model` by the file's rules: keys matched to fields exactly,
// else by case folding; unknown keys skipped with their value; strict types; null leaves a
// field as it was and empties a map or list; a repeated key decodes over what the earlier one
// left. The text must have passed checkJsonFraming and replaceInvalidStringText. On failure
// `model` holds whatever was decoded so far and the error is the decoder's message.
Status decodeModel(std::string_view text, NetworksConfig& model);

}  // namespace corvane::config
