#include <gtest/gtest.h>

#include "docker/client_fixture_test.h"

namespace corvane::docker::testing {
namespace {

class FailuresTest : public UnixDaemonTest {};

TEST_F(FailuresTest, Probe) {
  struct Row {
    const char* name;
    Reply reply;
  };
  std::vector<Row> rows = {
      {"raw tls", Reply::Raw(std::string("\x15\x03\x01\x00\x02\x02\x46", 7))},
      {"raw weird", Reply::Raw(std::string("HTTP/1.1 abc\r\n\r\n"))},
      {"raw junk", Reply::Raw(std::string("hello there\r\n\r\n"))},
      {"nothing", Reply::Raw(std::string(""))},
      {"bad json", Reply::JSON(500, "not json")},
      {"empty json", Reply::JSON(500, "")},
  };
  for (auto& row : rows) {
    daemon->SetHandler([&](const RecordedRequest&) { return row.reply; });
    auto c = MakeClient({{"DOCKER_API_VERSION", "1.41"}});
    auto r = c->GetContainerPID(bg, "x");
    std::cout << row.name << ": " << (r.ok() ? "ok" : r.error().text()) << "\n";
  }
}

}  // namespace
}  // namespace corvane::docker::testing
