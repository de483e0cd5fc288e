/*
 * Pins the threshold from both sides, 10000 and 10001 rules, and counts the calls so that the
 * return value and the actual trim must agree.
 */
#include "daemon/memory_return.h"

#include <gtest/gtest.h>

namespace corvane::daemon {
namespace {

TEST(ReturnMemoryAfterPassTest, TrimsOnlyAfterALargePass) {
  struct Case {
    int rules;
    bool trimmed;
  } cases[] = {{0, false}, {kTrimAfterRules, false}, {kTrimAfterRules + 1, true}, {100000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    int calls = 0;
    EXPECT_EQ(ReturnMemoryAfterPass(c.rules, [&calls] { ++calls; }), c.trimmed);
    EXPECT_EQ(calls, c.trimmed ? 1 : 0);
  }
}

}  // namespace
}  // namespace corvane::daemon
