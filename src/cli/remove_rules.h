#pragma once

#include <cstddef>
#include <string>

namespace corvane::cli {

// --remove-rules: takes out what the daemon placed for the file at `path`, prints each thing
// removed on standard output, and gives 0 when nothing of it is left, 1 otherwise (a file that
// does not load, no Docker client, a step that failed, or something still there afterwards).
int RunRemoveRules(const std::string& path);

// The last line of a removal that left nothing of ours it could tell: how many things went, and
// that nothing is left only when no "left" line (`left` of them) names something that may be
// ours.
std::string RemovalSummary(size_t removed, size_t left);

}  // namespace corvane::cli
