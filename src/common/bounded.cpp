#include "common/bounded.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace corvane {

void RunBounded(size_t count, size_t limit, const std::function<void(size_t)>& job) {
  size_t threads = std::min(count, std::max<size_t>(limit, 1));
  if (threads <= 1) {
    for (size_t i = 0; i < count; ++i) job(i);
    return;
  }
  // Each thread takes the next job that no other has taken, so a slow job holds up no other.
  std::atomic<size_t> next{0};
  auto take = [&] {
    for (size_t i = next++; i < count; i = next++) job(i);
  };
  std::vector<std::jthread> helpers;
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(take);
  take();
}

}  // namespace corvane
