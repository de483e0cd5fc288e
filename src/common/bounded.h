#pragma once

#include <cstddef>
#include <functional>

namespace corvane {

// Calls job(0) .. job(count - 1), each once, on at most `limit` threads at a time (the calling
// thread among them), and returns when all have returned. With a limit of 1 or a single job
// they run in order on the calling thread. Jobs must not throw.
void RunBounded(size_t count, size_t limit, const std::function<void(size_t)>& job);

}  // namespace corvane
