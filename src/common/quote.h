#pragma once

#include <string>
#include <string_view>

namespace corvane {

// The text between double quotes, with a backslash before '"' and '\', C escapes for control
// characters (\n, \t, ...), \xNN for other control bytes and for bytes that are not UTF-8,
// \u00NN for the C1 control characters U+0080 to U+009F.
std::string Quote(std::string_view text);

// The text with its control characters escaped as Quote() escapes them (a newline shows as
// \n), and nothing else changed: no quotes around it, '"' and '\' stay as they are.
std::string EscapeControls(std::string_view text);

// The same, except that line breaks and tabs stay as they are.
std::string EscapeControlsKeepingLines(std::string_view text);

}  // namespace corvane
