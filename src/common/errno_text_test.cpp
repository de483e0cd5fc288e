/*
 * Checks the texts for errno values and for signal numbers, including the fallback for numbers
 * without a description.
 */
#include "common/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/signal_name.h"

namespace corvane {
namespace {

TEST(ErrnoTextTest, AsTheCLibraryWritesItOrInLowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(ErrnoText(ENOENT, FirstLetter::kLower), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES, FirstLetter::kLower), "permission denied");
  // 99999 has no description in the C library, so the text is built from the number itself.
  EXPECT_EQ(ErrnoText(99999), "Unknown error 99999");
}

TEST(SignalNameTest, GoNamesAndANumberForTheRest) {
  EXPECT_EQ(SignalName(2), "interrupt");
  EXPECT_EQ(SignalName(15), "terminated");
  EXPECT_EQ(SignalName(9), "killed");
  EXPECT_EQ(SignalName(64), "signal 64");
}

}  // namespace
}  // namespace corvane
