/*
 * Runs the escaping functions over tables of inputs and expected outputs. The first test covers
 * Quote; the second passes each input to both EscapeControls and EscapeControlsKeepingLines, so
 * the two results can be compared row by row.
 */
#include "common/quote.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(QuoteTest, EscapesWhatIsNotPlainText) {
  struct Case {
    // A std::string rather than a const char*, so that the row built with an explicit length of 5
    // keeps its NUL byte and the 'x' after it.
    std::string in;
    const char* want;
  } cases[] = {
      {"", "\"\""},
      {"/var/run/docker.sock", "\"/var/run/docker.sock\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl\r", "\"tab\\there\\nnl\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // valid UTF-8 stays
      {"bad\xff", "\"bad\\xff\""},
      {"\xc3", "\"\\xc3\""},                 // truncated sequence
      {"csi\xc2\x9b", "\"csi\\u009b\""},     // a C1 control character
      {"nbsp\xc2\xa0", "\"nbsp\xc2\xa0\""},  // not a control character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(EscapeControlsTest, EscapesControlCharactersAndNothingElse) {
  struct Case {
    std::string in;
    std::string want;
    // Differs from `want` just where the input has \n or \t; \r and \x1b are escaped in both
    // forms.
    std::string keepingLines;
  } cases[] = {
      {"plain text, \"quotes\" and \\ stay", "plain text, \"quotes\" and \\ stay",
       "plain text, \"quotes\" and \\ stay"},
      {"a\nb\tc\r", "a\\nb\\tc\\r", "a\nb\tc\\r"},
      {"esc\x1b[2J", "esc\\x1b[2J", "esc\\x1b[2J"},
      {"caf\xc3\xa9 bad\xff", "caf\xc3\xa9 bad\\xff", "caf\xc3\xa9 bad\\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeControls(c.in), c.want);
    EXPECT_EQ(EscapeControlsKeepingLines(c.in), c.keepingLines);
  }
}

}  // namespace
}  // namespace corvane
