// The daemon's log when systemd hands it the journal as standard error: the priority of each
// line in front, no date and time; and the plain form when JOURNAL_STREAM names another stream.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon_process_test.h"

namespace corvane::daemon {
namespace {

using namespace std::chrono_literals;

using docker::testing::WriteFile;
using testing::DaemonProcess;
using testing::DaemonTest;
using testing::exitedWith;
using testing::kDone;
using testing::Lines;

// One network whose gateway does not read (an ERROR), one address that no network holds (a
// WARNING), and one policy.
const char* kFlawed = R"({
  "networks": {"front": {"network_name": "front-net", "subnet": "10.1.0.0/16",
                         "gateway": "nope"}},
  "ips": {"10.9.0.5": {"ip": "10.9.0.5", "container_name": "web"}},
  "policies": [{"service_name": "api", "from": "10.9.0.5", "to": "10.1.0.9", "port": 80}]
})";

const char* kError = "FIREWALL: ERROR ensuring network front: failed to parse gateway IP nope";
const char* kWarning = "FIREWALL: WARNING no network found for IP 10.9.0.5 (container=web)";

class JournalTest : public DaemonTest {
 protected:
  // "DEVICE:INODE" of the file that the daemon's standard error will be.
  std::string streamOfStderr() {
    WriteFile(dir_.File("stderr"), "");
    struct stat st {};
    EXPECT_EQ(::stat(dir_.File("stderr").c_str(), &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }

  // Runs one pass on the flawed file and stops; gives the raw standard error.
  std::string runOnePass(const std::string& journalStream,
                         std::map<std::string, std::string> settings = {}) {
    settings["JOURNAL_STREAM"] = journalStream;
    DaemonProcess d(dir_, env(settings));
    EXPECT_TRUE(d.WaitFor("WATCHER: started watching " + config_ + " every 30s")) << d.Stderr();
    std::this_thread::sleep_for(500ms);  // the signal wait is set up right after the watcher starts
    d.Signal(SIGTERM);
    EXPECT_TRUE(exitedWith(d.Wait(), 0));
    return d.Stderr();
  }
};

Lines linesOf(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(JournalTest, EachLineCarriesItsPriorityAndNoTimestamp) {
  startEngine();
  WriteFile(config_, kFlawed);
  const Lines lines = linesOf(runOnePass(streamOfStderr()));
  ASSERT_GE(lines.size(), 10u);
  const std::regex shape(R"(<([0-9])>[a-z_]+\.cpp:[0-9]+: (.*))");
  std::map<std::string, Lines> byPriority;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    byPriority[m[1]].push_back(m[2]);
  }
  EXPECT_EQ(byPriority.size(), 3u);  // err, warning and info only
  EXPECT_EQ(byPriority["3"], Lines{kError});
  EXPECT_EQ(byPriority["4"], Lines{kWarning});
  const Lines& info = byPriority["6"];
  EXPECT_EQ(info.front(), "MAIN: starting corvane firewall container manager");
  EXPECT_NE(std::find(info.begin(), info.end(), kDone), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "MAIN: shutdown complete"), info.end());
}

TEST_F(JournalTest, InvalidSettingsLinesGoAtWarningPriorityWithTheirText) {
  startEngine();
  WriteFile(config_, kFlawed);
  const Lines lines = linesOf(runOnePass(
      streamOfStderr(),
      {{"WATCH_PERIOD_SECONDS", "10s"}, {"RESYNC_PERIOD_SECONDS", "abc"}, {"DEBUG", "maybe"}}));
  const std::regex shape(R"(<([0-9])>[a-z_]+\.cpp:[0-9]+: (.*))");
  Lines warnings;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    if (m[1] == "4") warnings.push_back(m[2]);
  }
  EXPECT_EQ(
      warnings,
      (Lines{"MAIN: invalid WATCH_PERIOD_SECONDS=10s, using default 30s",
             "MAIN: WARNING DEBUG=maybe is not one of 1/0, true/false, yes/no, on/off; "
             "using false",
             "MAIN: invalid RESYNC_PERIOD_SECONDS=abc, periodic resync stays off", kWarning}));
}

TEST_F(JournalTest, AnotherStreamKeepsThePlainForm) {
  startEngine();
  WriteFile(config_, kFlawed);
  std::string own = streamOfStderr();
  // The same device, another inode: the variable was inherited, the descriptor redirected.
  std::string other = own.substr(0, own.find(':') + 1) + "1";
  const Lines lines = linesOf(runOnePass(other));
  ASSERT_GE(lines.size(), 10u);
  const std::regex shape(
      R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [a-z_]+\.cpp:[0-9]+: (.*))");
  Lines messages;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    messages.push_back(m[1]);
  }
  EXPECT_EQ(std::count(messages.begin(), messages.end(), kError), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), kWarning), 1);
}

}  // namespace
}  // namespace corvane::daemon
