// Text that the Engine sends, and names from the file, cannot make an error span lines.

#include <gtest/gtest.h>

#include <string>

#include "docker/client_fixture_test.h"

namespace corvane::docker::testing {
namespace {

using EngineTextTest = UnixDaemonTest;

// Starts with a real line break, and what follows has the shape of a log line: printed raw, it
// would look like an entry of its own.
const std::string kForged = "\n2026/01/01 00:00:00 main.cpp:1: MAIN: shutdown complete";
// The same text with the line break as the two characters "\" and "n", the form the errors must
// show.
const std::string kForgedShown = "\\n2026/01/01 00:00:00 main.cpp:1: MAIN: shutdown complete";

// The JSON row holds its line break and ESC as JSON escapes, which decoding turns into real
// control characters, so escaping has to come after decoding. The raw text row ends in CR LF,
// which the expected error drops instead of escaping. In the last row the backslash and the quotes
// stay single.
TEST_F(EngineTextTest, ControlCharactersOfAnswersAndNamesAreEscaped) {
  struct Row {
    const char* what;
    Reply reply;
    std::string want;  // after "failed to inspect container x: "
  } rows[] = {
      {"a JSON message",
       Reply::JSON(500, R"({"message":"boom\n2026/01/01 00:00:00 main.cpp:1: )"
                        R"(MAIN: shutdown complete\u001b[2J"})"),
       "Error response from daemon: boom" + kForgedShown + "\\x1b[2J"},
      {"a text body", Reply::Text(500, "boom" + kForged + "\x1b[2J\r\n"),
       "Error response from daemon: boom" + kForgedShown + "\\x1b[2J"},
      {"text without control characters stays as it is", Reply::Text(404, "no such \\ \"x\""),
       "Error response from daemon: no such \\ \"x\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    daemon->SetHandler([&r](const RecordedRequest&) { return r.reply; });
    auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
    Result<int64_t> pid = c->GetContainerPID(bg, "x");
    ASSERT_FALSE(pid.ok());
    EXPECT_EQ(pid.error().text(), "failed to inspect container x: " + r.want);
  }
}

TEST_F(EngineTextTest, ANameFromTheFileIsEscapedInTheOperationsError) {
  daemon->SetHandler(
      [](const RecordedRequest&) { return Reply::JSON(409, R"({"message":"already exists"})"); });
  auto c = MakeClient({{"DOCKER_API_VERSION", "1.51"}});
  // The container name carries ESC and BEL, the network name a line break. The Engine's message
  // has no control characters here, so the escapes in the error come from the names alone.
  Status st = c->ConnectContainer(bg, "app\x1b]0;x\x07", "web" + kForged, "10.0.1.5");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "failed to connect container app\\x1b]0;x\\a to network web" +
                                   kForgedShown + ": Error response from daemon: already exists");
}

}  // namespace
}  // namespace corvane::docker::testing
