#pragma once

#include <string>

namespace corvane::cli {

// --remove-rules: takes out what the daemon placed for the file at `path`, prints each thing
// removed on standard output, and gives 0 when nothing of it is left, 1 otherwise (a file that
// does not load, no Docker client, a step that failed, or something still there afterwards).
int RunRemoveRules(const std::string& path);

}  // namespace corvane::cli
