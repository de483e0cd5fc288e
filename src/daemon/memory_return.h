#pragma once

#include <functional>

namespace corvane::daemon {

// Passes that planned more rules than this return the heap they freed to the system.
inline constexpr int kTrimAfterRules = 10000;

// glibc keeps the memory a large pass freed for later use, so an idle daemon would hold its
// peak for good; malloc_trim hands the free pages back. A small pass is not worth the walk
// through the heap. Returns whether `trim` (malloc_trim(0) unless a test gives another) ran.
bool ReturnMemoryAfterPass(int rulesPlanned, const std::function<void()>& trim = {});

}  // namespace corvane::daemon
