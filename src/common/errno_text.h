#pragma once

#include <string>

namespace corvane {

enum class FirstLetter { kAsWritten, kLower };

// The C library's description of errno `err`, whatever the locale: "No such file or directory"
// as the C library writes it, or "no such file or directory" with kLower, as the Engine
// client's and the process runner's errors show it (the form Go's runtime prints).
std::string ErrnoText(int err, FirstLetter first = FirstLetter::kAsWritten);

}  // namespace corvane
