/*
 * Gates the heap trim on the rule count: a pass of exactly 10000 skips it.
 */
#include "daemon/memory_return.h"

#include <malloc.h>

namespace corvane::daemon {

bool ReturnMemoryAfterPass(int rulesPlanned, const std::function<void()>& trim) {
  if (rulesPlanned <= kTrimAfterRules) return false;
  if (trim) {
    trim();
  } else {
    malloc_trim(0);
  }
  return true;
}

}  // namespace corvane::daemon
