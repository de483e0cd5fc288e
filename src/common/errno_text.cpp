/*
 * Looks up the C library's fixed description of an errno value, builds a text with the number when
 * there is none, and lowers the first letter on request.
 */
#include "common/errno_text.h"

#include <string.h>

#include <cctype>

namespace corvane {

std::string ErrnoText(int err, FirstLetter first) {
  const char* desc = strerrordesc_np(err);  // thread-safe and not translated
  std::string text = desc != nullptr ? desc : "Unknown error " + std::to_string(err);
  if (first == FirstLetter::kLower && !text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace corvane
