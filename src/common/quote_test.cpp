#include "common/quote.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(QuoteTest, EscapesWhatIsNotPlainText) {
  struct Case {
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
      {"\xc3", "\"\\xc3\""},  // truncated sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace corvane
