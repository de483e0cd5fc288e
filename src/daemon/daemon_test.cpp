// The daemon as a process: the real program (with stand-in iptables programs) against a fake
// Docker Engine on a Unix socket.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "docker/fake_daemon_test.h"

namespace corvane::daemon {
namespace {

using namespace std::chrono_literals;
using docker::testing::FakeDaemon;
using docker::testing::RecordedRequest;
using docker::testing::Reply;
using docker::testing::TempDir;
using docker::testing::WriteFile;
using Lines = std::vector<std::string>;

// Records each call in calls.log beside itself and answers as on an empty host: the legacy
// tables show no Docker chain, checks find nothing, listings are empty.
const char* kFakeProgram = R"sh(#!/bin/sh
echo "$(basename "$0") $*" >> "$(dirname "$0")/calls.log"
if [ "$(basename "$0")" = iptables-legacy ] && [ "$1 $2" = "-n -L" ]; then
  echo "Chain INPUT (policy ACCEPT)"; exit 0
fi
for a in "$@"; do
  case "$a" in
    -C) exit 1 ;;
    -L) echo "Chain X (policy ACCEPT)"
        echo "num  target     prot opt source               destination"; exit 0 ;;
  esac
done
exit 0
)sh";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The daemon running in the background, its output in files.
class DaemonProcess {
 public:
  DaemonProcess(const TempDir& dir, const std::map<std::string, std::string>& env)
      : out_(dir.File("stdout")), err_(dir.File("stderr")) {
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = CORVANE_UNDER_TEST;
    char* argv[] = {binary.data(), nullptr};
    int outFd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int errFd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(nullFd, 0);
      ::dup2(outFd, 1);
      ::dup2(errFd, 2);
      if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(outFd);
    ::close(errFd);
    ::close(nullFd);
  }
  ~DaemonProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The log's messages, without date, time and source position.
  Lines Messages() const {
    Lines out;
    std::istringstream in(readFile(err_));
    for (std::string line; std::getline(in, line);) {
      auto at = line.find(".cpp:");
      auto colon = at == std::string::npos ? at : line.find(": ", at);
      out.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
    }
    return out;
  }
  std::string Stdout() const { return readFile(out_); }
  std::string Stderr() const { return readFile(err_); }

  int Count(const std::string& message) const {
    int n = 0;
    for (const auto& m : Messages()) n += m == message;
    return n;
  }
  // Waits until `message` has been logged `times` times.
  bool WaitFor(const std::string& message, int times = 1, std::chrono::seconds limit = 20s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Count(message) >= times) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void Signal(int sig) const { ::kill(pid_, sig); }
  // The wait status, or -1 when the process is still running after `limit`.
  int Wait(std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};  // namespace

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

const char* kStartLine = "MAIN: starting corvane firewall container manager";
const char* kDone = "FIREWALL: full reconciliation completed";

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    programs_ = dir_.File("programs");
    ASSERT_EQ(::mkdir(programs_.c_str(), 0755), 0);
    for (const char* name : {"iptables", "iptables-legacy", "nsenter", "sh"}) {
      std::string path = programs_ + "/" + name;
      WriteFile(path, kFakeProgram);
      ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    // A kernel with a legacy filter table, so that the probe runs.
    WriteFile(programs_ + "/ip_tables_names", "filter\n");
    config_ = dir_.File("networks.json");
  }

  // The environment of a daemon that reaches the fake engine (when there is one).
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> e = {
        {"PATH", "/usr/bin:/bin"},
        {"CORVANE_TEST_PROGRAMS_DIR", programs_},
        {"NETWORKS_CONFIG_PATH", config_},
        {"DOCKER_HOST", "unix://" + dir_.File("docker.sock")},
    };
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // A fake engine that knows no network and whose containers run, except "ghost".
  void startEngine() {
    engine_ = FakeDaemon::OnUnixSocket(dir_.File("docker.sock"));
    engine_->SetHandler([](const RecordedRequest& r) {
      if (r.path.ends_with("/_ping")) {
        Reply ping = Reply::Text(200, "OK");
        ping.headers.emplace_back("Api-Version", "1.41");
        return ping;
      }
      if (r.method == "GET" && r.path.ends_with("/networks")) return Reply::JSON(200, "[]");
      if (r.path.ends_with("/networks/create")) return Reply::JSON(201, R"({"Id":"n1"})");
      if (r.path.ends_with("/connect")) return Reply::Text(200, "");
      if (r.path.find("/containers/ghost/") != std::string::npos) {
        return Reply::JSON(200, R"({"State":{"Running":false,"Pid":0}})");
      }
      return Reply::JSON(200, R"({"State":{"Running":true,"Pid":4242}})");
    });
  }

  std::string calls() const { return readFile(programs_ + "/calls.log"); }

  TempDir dir_;
  std::string programs_;
  std::string config_;
  std::unique_ptr<FakeDaemon> engine_;
};

TEST_F(DaemonTest, StartLinesAndFatalPaths) {
  const std::string nofile = dir_.File("absent.json");
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string file;  // written to networks.json unless empty
    Lines want;        // the whole log
    bool probed;       // the iptables program probe ran
  } cases[] = {
      {"a missing file at start",
       {{"NETWORKS_CONFIG_PATH", nofile}},
       "",
       {kStartLine, "MAIN: config path = " + nofile, "MAIN: watch period = 30s",
        "MAIN: debug = false", "MAIN: iptables batch = false",
        "MAIN: failed to load initial config: failed to read config file " + nofile +
            ": No such file or directory"},
       true},
      {"a bad Docker setting ends start-up before the probe and the file",
       {{"DOCKER_HOST", "/var/run/docker.sock"}, {"NETWORKS_CONFIG_PATH", nofile}},
       "",
       {kStartLine, "MAIN: config path = " + nofile, "MAIN: watch period = 30s",
        "MAIN: debug = false", "MAIN: iptables batch = false",
        "MAIN: failed to create Docker client: failed to create Docker client: unable to parse "
        "docker host `/var/run/docker.sock`"},
       false},
      {"settings: an invalid period warns first; DEBUG=TRUE and IPTABLES_BATCH=TRUE are off",
       {{"WATCH_PERIOD_SECONDS", "10s"},
        {"DEBUG", "TRUE"},
        {"IPTABLES_BATCH", "TRUE"},
        {"NETWORKS_CONFIG_PATH", nofile}},
       "",
       {kStartLine, "MAIN: invalid WATCH_PERIOD_SECONDS=10s, using default 30s",
        "MAIN: config path = " + nofile, "MAIN: watch period = 30s", "MAIN: debug = false",
        "MAIN: iptables batch = false",
        "MAIN: failed to load initial config: failed to read config file " + nofile +
            ": No such file or directory"},
       true},
      {"settings: 1m is a millisecond, DEBUG=1 and IPTABLES_BATCH=1 are on",
       {{"WATCH_PERIOD_SECONDS", "1m"},
        {"DEBUG", "1"},
        {"IPTABLES_BATCH", "1"},
        {"NETWORKS_CONFIG_PATH", nofile}},
       "",
       {kStartLine, "MAIN: config path = " + nofile, "MAIN: watch period = 1ms",
        "MAIN: debug = true", "MAIN: iptables batch = true",
        "MAIN: failed to load initial config: failed to read config file " + nofile +
            ": No such file or directory"},
       true},
      {"settings: zero and negative periods are refused; IPTABLES_BATCH=true is on",
       {{"WATCH_PERIOD_SECONDS", "-5"},
        {"IPTABLES_BATCH", "true"},
        {"NETWORKS_CONFIG_PATH", nofile}},
       "",
       {kStartLine, "MAIN: invalid WATCH_PERIOD_SECONDS=-5, using default 30s",
        "MAIN: config path = " + nofile, "MAIN: watch period = 30s", "MAIN: debug = false",
        "MAIN: iptables batch = true",
        "MAIN: failed to load initial config: failed to read config file " + nofile +
            ": No such file or directory"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((programs_ + "/calls.log").c_str());
    DaemonProcess d(dir_, env(c.env));
    int status = d.Wait();
    EXPECT_TRUE(exitedWith(status, 1)) << status;
    EXPECT_EQ(d.Messages(), c.want);
    EXPECT_EQ(calls().find("iptables-legacy -n -L") != std::string::npos, c.probed) << calls();
  }
}

TEST_F(DaemonTest, EmptyPathAndPeriodMeanTheDefaults) {
  if (::access("/etc/user/config/networks.json", F_OK) == 0) {
    GTEST_SKIP() << "this machine has a /etc/user/config/networks.json";
  }
  DaemonProcess d(dir_, env({{"NETWORKS_CONFIG_PATH", ""}, {"WATCH_PERIOD_SECONDS", ""}}));
  EXPECT_TRUE(exitedWith(d.Wait(), 1));
  EXPECT_EQ(d.Messages(), (Lines{kStartLine, "MAIN: config path = /etc/user/config/networks.json",
                                 "MAIN: watch period = 30s", "MAIN: debug = false",
                                 "MAIN: iptables batch = false",
                                 "MAIN: failed to load initial config: failed to read config file "
                                 "/etc/user/config/networks.json: No such file or directory"}));
}

TEST_F(DaemonTest, MalformedFilesEndStartUpWithTheParseError) {
  const std::string files[] = {
      "",
      "[]",
      "{} x",
      "\xEF\xBB\xBF{}",
      "{\"policies\": [{\"port\": \"80\"}]}",
      "{\"networks\": {\"a\": 1}}",
      "{\"policies\": [{\"port\": 1e400}]}",
      "{\"a\":",
      std::string(100000, '['),
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file.substr(0, 40));
    WriteFile(config_, file);
    DaemonProcess d(dir_, env());
    int status = d.Wait();
    EXPECT_TRUE(exitedWith(status, 1)) << status;
    Lines m = d.Messages();
    ASSERT_EQ(m.size(), 6u) << d.Stderr();
    EXPECT_TRUE(
        m[5].starts_with("MAIN: failed to load initial config: failed to parse config "
                         "file " +
                         config_ + ": "))
        << m[5];
  }
}

const char* kOnePolicy = R"({
  "networks": {"front": {"network_name": "front-net", "subnet": "10.1.0.0/16",
                         "gateway": "10.1.0.1"}},
  "ips": {"10.1.0.2": {"ip": "10.1.0.2", "container_name": "web"}},
  "policies": [{"service_name": "api", "from": "web", "to": "10.1.0.9", "port": 80}]
})";

const char* kTwoPolicies = R"({
  "networks": {"front": {"network_name": "front-net", "subnet": "10.1.0.0/16",
                         "gateway": "10.1.0.1"}},
  "ips": {"10.1.0.2": {"ip": "10.1.0.2", "container_name": "web"}},
  "policies": [{"service_name": "api", "from": "web", "to": "10.1.0.9", "port": 80},
               {"service_name": "dns", "from": "web", "port": 53, "proto": "udp"}]
})";

TEST_F(DaemonTest, RunsPassesOnStartAndOnEveryGoodEditThenStops) {
  startEngine();
  WriteFile(config_, kOnePolicy);
  DaemonProcess d(dir_, env({{"WATCH_PERIOD_SECONDS", "0.05"}, {"DEBUG", "1"}}));
  ASSERT_TRUE(d.WaitFor("WATCHER: started watching " + config_ + " every 50ms")) << d.Stderr();
  Lines m = d.Messages();
  m.resize(std::min<size_t>(m.size(), 12));
  EXPECT_EQ(m, (Lines{kStartLine, "MAIN: config path = " + config_, "MAIN: watch period = 50ms",
                      "MAIN: debug = true", "MAIN: iptables batch = false",
                      "FIREWALL: starting full reconciliation", "FIREWALL: enabling IP forwarding",
                      "FIREWALL: ensuring network front (front-net, subnet=10.1.0.0/16, "
                      "gateway=10.1.0.1)",
                      "FIREWALL: connecting container web to network front-net with IP 10.1.0.2",
                      "FIREWALL: processing policy[0]", kDone,
                      "WATCHER: started watching " + config_ + " every 50ms"}))
      << d.Stderr();
  // The engine was asked for the network, created it, and attached the container.
  std::vector<std::string> asked;
  for (const auto& r : engine_->APIRequests()) asked.push_back(r.method + " " + r.path);
  EXPECT_EQ(asked,
            (Lines{"GET /v1.41/networks", "POST /v1.41/networks/create",
                   "GET /v1.41/containers/web/json", "POST /v1.41/networks/front-net/connect"}));
  EXPECT_NE(calls().find("sh -c echo 1 > /proc/sys/net/ipv4/ip_forward"), std::string::npos);
  EXPECT_NE(d.Stdout().find("[IPTABLES DEBUG] " + programs_ +
                            "/iptables -w -I FORWARD -p tcp -s 10.1.0.2 -d 10.1.0.9 --dport 80 -m "
                            "comment --comment api -j ACCEPT\n"),
            std::string::npos)
      << d.Stdout();

  // A good edit: one more pass with the new policy.
  WriteFile(config_, kTwoPolicies);
  ASSERT_TRUE(d.WaitFor(kDone, 2)) << d.Stderr();
  EXPECT_EQ(d.Count("WATCHER: detected change in " + config_), 1);
  EXPECT_EQ(d.Count("MAIN: config file change detected, reloading and reconciling"), 1);
  EXPECT_NE(calls().find("--comment dns -j ACCEPT"), std::string::npos);

  // A broken edit: logged once, no pass, however many polls follow.
  WriteFile(config_, "{\"policies\": [");
  ASSERT_TRUE(d.WaitFor("WATCHER: detected change in " + config_, 2));
  std::this_thread::sleep_for(300ms);
  Lines after = d.Messages();
  EXPECT_EQ(d.Count(kDone), 2);
  int reloadFailures = 0;
  for (const auto& line : after)
    reloadFailures += line.starts_with("MAIN: failed to reload config:");
  EXPECT_EQ(reloadFailures, 1);
  EXPECT_NE(d.Stderr().find("MAIN: failed to reload config: failed to parse config file " +
                            config_ + ": "),
            std::string::npos);

  // Mended: a pass again.
  WriteFile(config_, kOnePolicy);
  ASSERT_TRUE(d.WaitFor(kDone, 3)) << d.Stderr();

  d.Signal(SIGTERM);
  int status = d.Wait();
  EXPECT_TRUE(exitedWith(status, 0)) << status;
  Lines end = d.Messages();
  auto received =
      std::find(end.begin(), end.end(), "MAIN: received signal terminated, shutting down");
  ASSERT_NE(received, end.end()) << d.Stderr();
  EXPECT_NE(std::find(received, end.end(), "MAIN: shutdown complete"), end.end());
}

TEST_F(DaemonTest, SigintStopsInOrder) {
  startEngine();
  WriteFile(config_, "{}");
  DaemonProcess d(dir_, env());
  ASSERT_TRUE(d.WaitFor("WATCHER: started watching " + config_ + " every 30s")) << d.Stderr();
  std::this_thread::sleep_for(500ms);  // the signal wait is set up right after the watcher starts
  d.Signal(SIGINT);
  int status = d.Wait();
  EXPECT_TRUE(exitedWith(status, 0)) << status;
  Lines m = d.Messages();
  ASSERT_GE(m.size(), 2u);
  Lines stop;
  for (const auto& line : m) {
    if (line.starts_with("MAIN: received") || line == "MAIN: shutdown complete")
      stop.push_back(line);
  }
  EXPECT_EQ(stop,
            (Lines{"MAIN: received signal interrupt, shutting down", "MAIN: shutdown complete"}));
}

TEST_F(DaemonTest, SigtermDuringTheFirstPassEndsTheProcessAtOnce) {
  startEngine();
  WriteFile(config_, R"({"networks": {"a": {"network_name": "a", "subnet": "10.1.0.0/16"}},
                         "ips": {"10.1.0.5": {"container_name": "ghost"}}})");
  DaemonProcess d(dir_, env());
  ASSERT_TRUE(d.WaitFor("FIREWALL: connecting container ghost to network a with IP 10.1.0.5"));
  d.Signal(SIGTERM);
  int status = d.Wait(5s);  // well before the 10-second wait for the container ends
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(d.Count("MAIN: received signal terminated, shutting down"), 0);
}

}  // namespace
}  // namespace corvane::daemon
