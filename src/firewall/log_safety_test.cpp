// No value from the file can make a log line that the daemon did not write.

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/log.h"
#include "firewall/firewall.h"
#include "firewall/test_fakes.h"

namespace corvane::firewall {
namespace {

// Runs one reconciliation over a network whose label holds a line break and whose name holds an
// escape byte, with the log sent to a vector. The lines are then checked twice: one by one against
// the shape of a whole log line, and together against the exact messages expected.
TEST(LogSafetyTest, ANetworkLabelCannotForgeALineNorReachTheTerminalRaw) {
  std::vector<std::string> lines;
  // The sink gets a view, so the text is copied. It refers to the local `lines`, so it must be
  // reset before that goes.
  SetLogSink([&lines](std::string_view line) { lines.emplace_back(line); });

  const std::string label = "front\n2026/01/01 00:00:00 main.cpp:1: MAIN: shutdown complete";
  config::NetworksConfig model;
  model.Networks[label] = config::NetworkConfig{"net\x1b[2J", "10.1.0.0/16", "10.1.0.1"};
  FakeEngine engine;
  // The failure sends the label through the error message as well as the ordinary one.
  engine.failures["EnsureNetwork"] = "failed to create network net: refused";
  FakePacketFilter filter;
  Orchestrator o(engine, filter, nullptr);
  o.ReconcileAll(Context::Background(),
                 std::make_shared<const config::NetworksConfig>(std::move(model)));
  SetLogSink(nullptr);

  // regex_match needs the whole line to fit and `[^\n]*` stops at a break, so a raw break inside
  // the label fails here.
  const std::regex written(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d firewall\.cpp:\d+: FIREWALL: [^\n]*\n)");
  std::vector<std::string> messages;
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, written)) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    // Cuts off the time and source position, which vary.
    messages.push_back(line.substr(line.find("FIREWALL: ")));
  }
  const std::string shown = "front\\n2026/01/01 00:00:00 main.cpp:1: MAIN: shutdown complete";
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "FIREWALL: starting full reconciliation\n",
                          "FIREWALL: enabling IP forwarding\n",
                          "FIREWALL: ensuring network " + shown +
                              " (net\\x1b[2J, subnet=10.1.0.0/16, gateway=10.1.0.1)\n",
                          "FIREWALL: ERROR ensuring network " + shown +
                              ": failed to create network net: refused\n",
                          "FIREWALL: full reconciliation completed\n",
                      }));
}

}  // namespace
}  // namespace corvane::firewall
