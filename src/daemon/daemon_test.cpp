// The daemon as a process: the real program (with stand-in iptables programs) against a fake
// Docker Engine on a Unix socket.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon_process_test.h"
#include "docker/events.h"
#include "docker/url.h"

namespace corvane::daemon {
namespace {

using namespace std::chrono_literals;
using docker::testing::ChunkedStream;
using docker::testing::RecordedRequest;
using docker::testing::Reply;
using docker::testing::WriteFile;
using testing::DaemonProcess;
using testing::DaemonTest;
using testing::exitedWith;
using testing::kDone;
using testing::kStartLine;
using testing::Lines;

const char* kEventsOn = "MAIN: watch docker events = true";
const char* kResyncOff = "MAIN: resync period = off";
const char* kBatchOff = "MAIN: iptables batch = false";
const char* kOwnChainsOff = "MAIN: iptables own chains = false";
const char* kDeadlineDefault = "MAIN: pass deadline = 5m0s";
const char* kSubscribed = "EVENTS: subscribed to container start events";

// The ERROR line after the start's own line for a file that does not load.
std::string startRefusal(const std::string& path, const std::string& why) {
  return "MAIN: ERROR " + path + " does not load, so the daemon does not start: " + why +
         "; create the file or correct it, or set NETWORKS_CONFIG_PATH to its path (with systemd: "
         "in /etc/default/corvane-firewall)";
}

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
        "MAIN: debug = false", kEventsOn, kResyncOff, kBatchOff, kOwnChainsOff, kDeadlineDefault,
        "MAIN: failed to load initial config: failed to read config file " + nofile +
            ": No such file or directory",
        "MAIN: ERROR " + nofile +
            " does not load, so the daemon does not start: failed to read "
            "config file " +
            nofile +
            ": No such file or directory; create the file or correct "
            "it, or set NETWORKS_CONFIG_PATH to its path (with systemd: in "
            "/etc/default/corvane-firewall)"},
       true},
      {"a bad Docker setting ends start-up before the probe and the file",
       {{"DOCKER_HOST", "/var/run/docker.sock"}, {"NETWORKS_CONFIG_PATH", nofile}},
       "",
       {kStartLine, "MAIN: config path = " + nofile, "MAIN: watch period = 30s",
        "MAIN: debug = false", kEventsOn, kResyncOff, kBatchOff, kOwnChainsOff, kDeadlineDefault,
        "MAIN: failed to create Docker client: failed to create Docker client: unable to parse "
        "docker host `/var/run/docker.sock`"},
       false},
      {"a TCP endpoint without TLS warns after the settings",
       {{"DOCKER_HOST", "tcp://127.0.0.1:1"}, {"NETWORKS_CONFIG_PATH", nofile}},
       "",
       {kStartLine, "MAIN: config path = " + nofile, "MAIN: watch period = 30s",
        "MAIN: debug = false", kEventsOn, kResyncOff, kBatchOff, kOwnChainsOff, kDeadlineDefault,
        "MAIN: WARNING DOCKER_HOST=tcp://127.0.0.1:1 is reached without TLS (DOCKER_CERT_PATH is "
        "unset): the Engine's answers, which decide where rules go, travel unauthenticated",
        "MAIN: failed to load initial config: failed to read config file " + nofile +
            ": No such file or directory",
        startRefusal(nofile,
                     "failed to read config file " + nofile + ": No such file or directory")},
       true},
      {"settings: an invalid period warns first; DEBUG=TRUE, IPTABLES_BATCH=Yes and "
       "IPTABLES_OWN_CHAINS=ON are on, WATCH_DOCKER_EVENTS=Off is off",
       {{"WATCH_PERIOD_SECONDS", "10s"},
        {"DEBUG", "TRUE"},
        {"IPTABLES_BATCH", "Yes"},
        {"IPTABLES_OWN_CHAINS", "ON"},
        {"WATCH_DOCKER_EVENTS", "Off"},
        {"NETWORKS_CONFIG_PATH", nofile}},
       "",
       {kStartLine, "MAIN: invalid WATCH_PERIOD_SECONDS=10s, using default 30s",
        "MAIN: config path = " + nofile, "MAIN: watch period = 30s", "MAIN: debug = true",
        "MAIN: watch docker events = false", kResyncOff, "MAIN: iptables batch = true",
        "MAIN: iptables own chains = true", kDeadlineDefault,
        "MAIN: failed to load initial config: failed to read config file " + nofile +
            ": No such file or directory",
        startRefusal(nofile,
                     "failed to read config file " + nofile + ": No such file or directory")},
       true},
      {"settings: a switch that reads as none of the words warns and keeps its default",
       {{"DEBUG", "2"},
        {"WATCH_DOCKER_EVENTS", "nein"},
        {"IPTABLES_BATCH", "y"},
        {"IPTABLES_OWN_CHAINS", " 1"},
        {"NETWORKS_CONFIG_PATH", nofile}},
       "",
       {kStartLine,
        "MAIN: WARNING DEBUG=2 is not one of 1/0, true/false, yes/no, on/off; using false",
        "MAIN: config path = " + nofile, "MAIN: watch period = 30s", "MAIN: debug = false",
        "MAIN: WARNING WATCH_DOCKER_EVENTS=nein is not one of 1/0, true/false, yes/no, on/off; "
        "using true",
        kEventsOn, kResyncOff,
        "MAIN: WARNING IPTABLES_BATCH=y is not one of 1/0, true/false, yes/no, on/off; using "
        "false",
        kBatchOff,
        "MAIN: WARNING IPTABLES_OWN_CHAINS= 1 is not one of 1/0, true/false, yes/no, on/off; "
        "using false",
        kOwnChainsOff, kDeadlineDefault,
        "MAIN: failed to load initial config: failed to read config file " + nofile +
            ": No such file or directory",
        startRefusal(nofile,
                     "failed to read config file " + nofile + ": No such file or directory")},
       true},
      {"settings: 100m is 100 ms, the shortest period; DEBUG=1 and IPTABLES_BATCH=1 are on",
       {{"WATCH_PERIOD_SECONDS", "100m"},
        {"DEBUG", "1"},
        {"IPTABLES_BATCH", "1"},
        {"IPTABLES_OWN_CHAINS", "1"},
        {"NETWORKS_CONFIG_PATH", nofile}},
       "",
       {kStartLine, "MAIN: config path = " + nofile, "MAIN: watch period = 100ms",
        "MAIN: debug = true", kEventsOn, kResyncOff, "MAIN: iptables batch = true",
        "MAIN: iptables own chains = true", kDeadlineDefault,
        "MAIN: failed to load initial config: failed to read config file " + nofile +
            ": No such file or directory",
        startRefusal(nofile,
                     "failed to read config file " + nofile + ": No such file or directory")},
       true},
      {"settings: periods under 100 ms for the poll and 1 s for the resync are refused",
       {{"WATCH_PERIOD_SECONDS", "0.000001"},
        {"RESYNC_PERIOD_SECONDS", "0.001"},
        {"NETWORKS_CONFIG_PATH", nofile}},
       "",
       {kStartLine, "MAIN: invalid WATCH_PERIOD_SECONDS=0.000001, using default 30s",
        "MAIN: config path = " + nofile, "MAIN: watch period = 30s", "MAIN: debug = false",
        kEventsOn, "MAIN: invalid RESYNC_PERIOD_SECONDS=0.001, periodic resync stays off",
        kResyncOff, kBatchOff, kOwnChainsOff, kDeadlineDefault,
        "MAIN: failed to load initial config: failed to read config file " + nofile +
            ": No such file or directory",
        startRefusal(nofile,
                     "failed to read config file " + nofile + ": No such file or directory")},
       true},
      {"settings: a pass deadline under 1 s is refused, one of 90 s is taken",
       {{"PASS_DEADLINE_SECONDS", "0.5"}, {"NETWORKS_CONFIG_PATH", nofile}},
       "",
       {kStartLine, "MAIN: config path = " + nofile, "MAIN: watch period = 30s",
        "MAIN: debug = false", kEventsOn, kResyncOff, kBatchOff, kOwnChainsOff,
        "MAIN: invalid PASS_DEADLINE_SECONDS=0.5, using default 5m0s", kDeadlineDefault,
        "MAIN: failed to load initial config: failed to read config file " + nofile +
            ": No such file or directory",
        startRefusal(nofile,
                     "failed to read config file " + nofile + ": No such file or directory")},
       true},
      {"settings: a pass deadline of 90 s",
       {{"PASS_DEADLINE_SECONDS", "90"}, {"NETWORKS_CONFIG_PATH", nofile}},
       "",
       {kStartLine, "MAIN: config path = " + nofile, "MAIN: watch period = 30s",
        "MAIN: debug = false", kEventsOn, kResyncOff, kBatchOff, kOwnChainsOff,
        "MAIN: pass deadline = 1m30s",
        "MAIN: failed to load initial config: failed to read config file " + nofile +
            ": No such file or directory",
        startRefusal(nofile,
                     "failed to read config file " + nofile + ": No such file or directory")},
       true},
      {"settings: 1m is a millisecond, under the shortest period",
       {{"WATCH_PERIOD_SECONDS", "1m"},
        {"RESYNC_PERIOD_SECONDS", "1"},
        {"NETWORKS_CONFIG_PATH", nofile}},
       "",
       {kStartLine, "MAIN: invalid WATCH_PERIOD_SECONDS=1m, using default 30s",
        "MAIN: config path = " + nofile, "MAIN: watch period = 30s", "MAIN: debug = false",
        kEventsOn, "MAIN: resync period = 1s", kBatchOff, kOwnChainsOff, kDeadlineDefault,
        "MAIN: failed to load initial config: failed to read config file " + nofile +
            ": No such file or directory",
        startRefusal(nofile,
                     "failed to read config file " + nofile + ": No such file or directory")},
       true},
      {"settings: zero and negative periods are refused; IPTABLES_BATCH=true and "
       "IPTABLES_OWN_CHAINS=true are on",
       {{"WATCH_PERIOD_SECONDS", "-5"},
        {"IPTABLES_BATCH", "true"},
        {"IPTABLES_OWN_CHAINS", "true"},
        {"NETWORKS_CONFIG_PATH", nofile}},
       "",
       {kStartLine, "MAIN: invalid WATCH_PERIOD_SECONDS=-5, using default 30s",
        "MAIN: config path = " + nofile, "MAIN: watch period = 30s", "MAIN: debug = false",
        kEventsOn, kResyncOff, "MAIN: iptables batch = true", "MAIN: iptables own chains = true",
        kDeadlineDefault,
        "MAIN: failed to load initial config: failed to read config file " + nofile +
            ": No such file or directory",
        startRefusal(nofile,
                     "failed to read config file " + nofile + ": No such file or directory")},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((programs_ + "/calls.log").c_str());
    DaemonProcess d(dir_, env(c.env));
    int status = d.Wait();
    EXPECT_TRUE(exitedWith(status, 1)) << status;
    EXPECT_EQ(d.Messages(), c.want);
    EXPECT_EQ(calls().find("iptables-legacy-save") != std::string::npos, c.probed) << calls();
  }
}

TEST_F(DaemonTest, EmptyPathAndPeriodMeanTheDefaults) {
  if (::access("/etc/user/config/networks.json", F_OK) == 0) {
    GTEST_SKIP() << "this machine has a /etc/user/config/networks.json";
  }
  DaemonProcess d(dir_, env({{"NETWORKS_CONFIG_PATH", ""}, {"WATCH_PERIOD_SECONDS", ""}}));
  EXPECT_TRUE(exitedWith(d.Wait(), 1));
  EXPECT_EQ(d.Messages(), (Lines{kStartLine, "MAIN: config path = /etc/user/config/networks.json",
                                 "MAIN: watch period = 30s", "MAIN: debug = false", kEventsOn,
                                 kResyncOff, kBatchOff, kOwnChainsOff, kDeadlineDefault,
                                 "MAIN: failed to load initial config: failed to read config file "
                                 "/etc/user/config/networks.json: No such file or directory",
                                 startRefusal("/etc/user/config/networks.json",
                                              "failed to read config file "
                                              "/etc/user/config/networks.json: No such file or "
                                              "directory")}));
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
    ASSERT_EQ(m.size(), 11u) << d.Stderr();
    EXPECT_TRUE(
        m[9].starts_with("MAIN: failed to load initial config: failed to parse config "
                         "file " +
                         config_ + ": "))
        << m[9];
    EXPECT_EQ(m[10], startRefusal(
                         config_,
                         m[9].substr(std::string("MAIN: failed to load initial config: ").size())));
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

// A pass summary without its time: "MAIN: pass summary: 2 rules, 0 failed steps".
std::string withoutTook(const std::string& line) {
  if (!line.starts_with("MAIN: pass summary: ")) return line;
  return line.substr(0, line.rfind(", took "));
}

TEST_F(DaemonTest, RunsPassesOnStartAndOnEveryGoodEditThenStops) {
  startEngine();
  WriteFile(config_, kOnePolicy);
  DaemonProcess d(dir_, env({{"WATCH_PERIOD_SECONDS", "0.1"}, {"DEBUG", "1"}}));
  ASSERT_TRUE(d.WaitFor("WATCHER: started watching " + config_ + " every 100ms")) << d.Stderr();
  Lines m = d.Messages();
  m.resize(std::min<size_t>(m.size(), 19));
  m[17] = withoutTook(m[17]);
  EXPECT_EQ(m, (Lines{kStartLine, "MAIN: config path = " + config_, "MAIN: watch period = 100ms",
                      "MAIN: debug = true", kEventsOn, kResyncOff, kBatchOff, kOwnChainsOff,
                      kDeadlineDefault, kSubscribed, "FIREWALL: starting full reconciliation",
                      "FIREWALL: iptables flavour nft (" + programs_ +
                          "/iptables): in legacy: nothing of Docker's; in nft: nothing of Docker's",
                      "FIREWALL: enabling IP forwarding",
                      "FIREWALL: ensuring network front (front-net, subnet=10.1.0.0/16, "
                      "gateway=10.1.0.1)",
                      "FIREWALL: connecting container web to network front-net with IP 10.1.0.2",
                      "FIREWALL: processing policy[0]", kDone,
                      "MAIN: pass summary: 2 rules, 0 failed steps",
                      "WATCHER: started watching " + config_ + " every 100ms"}))
      << d.Stderr();
  // The engine was asked for the network, created it, and attached the container.
  // The event subscription came first, then the firewall backend at the start of the pass.
  EXPECT_EQ(asked(), (Lines{"GET /v1.41/events", "GET /v1.41/info", "GET /v1.41/networks",
                            "POST /v1.41/networks/create", "GET /v1.41/containers/web/json",
                            "POST /v1.41/networks/front-net/connect"}));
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

// What the file says that nothing acts on is logged at each load: at start and on a reload.
TEST_F(DaemonTest, EachLoadWarnsOfUnknownAndRepeatedKeysAndOfNatOtherThanDnat) {
  startEngine();
  WriteFile(config_, R"({"polices": [],
    "policies": [{"service_name": "api", "from": "10.1.0.2", "potr": 80},
                 {"service_name": "dns", "nat": "DNAT", "to": "10.1.0.2", "port": 53}]})");
  DaemonProcess d(dir_, env({{"WATCH_PERIOD_SECONDS", "0.1"}, {"WATCH_DOCKER_EVENTS", "0"}}));
  // The watcher takes its first digest after the first pass: an edit before it goes unseen.
  ASSERT_TRUE(d.WaitFor("WATCHER: started watching " + config_ + " every 100ms")) << d.Stderr();
  const std::string at = "MAIN: WARNING " + config_ + ": ";
  Lines m = d.Messages();
  ASSERT_GE(m.size(), 13u) << d.Stderr();
  EXPECT_EQ(Lines(m.begin() + 9, m.begin() + 13),
            (Lines{at + "the top level: unknown key \"polices\" is ignored (did you mean "
                        "\"policies\"?)",
                   at + "policies[0]: unknown key \"potr\" is ignored (did you mean \"port\"?)",
                   at + "policies[1]: nat \"DNAT\" is not \"dnat\", the only value that acts; "
                        "the policy places no DNAT rule",
                   "FIREWALL: starting full reconciliation"}))
      << d.Stderr();

  WriteFile(config_, R"({"policies": [{"service_name": "api", "from": "10.1.0.2", "port": 80,
                                       "Port": 81}]})");
  ASSERT_TRUE(d.WaitFor(kDone, 2)) << d.Stderr();
  Lines after = d.Messages();
  auto reload = std::find(after.begin(), after.end(),
                          "MAIN: config file change detected, reloading and reconciling");
  ASSERT_LE(reload + 3, after.end()) << d.Stderr();
  EXPECT_EQ(Lines(reload + 1, reload + 3),
            (Lines{at + "policies[0]: key \"Port\" repeats \"port\", which fills the same field; "
                        "the later is decoded over the earlier",
                   "FIREWALL: starting full reconciliation"}))
      << d.Stderr();
  // A load with nothing to say says nothing.
  WriteFile(config_, kOnePolicy);
  ASSERT_TRUE(d.WaitFor(kDone, 3)) << d.Stderr();
  int warnings = 0;
  for (const auto& line : d.Messages()) warnings += line.starts_with(at);
  EXPECT_EQ(warnings, 4);
  d.Signal(SIGTERM);
  EXPECT_TRUE(exitedWith(d.Wait(), 0));
}

// With own chains, the first pass lists the running containers for the sweep, later passes do
// not, and the first pass after a new subscription does again.
TEST_F(DaemonTest, OwnChainsListTheRunningContainersInTheFirstPassAndAfterAReconnect) {
  startEngine();
  WriteFile(config_, kOnePolicy);
  DaemonProcess d(dir_, env({{"WATCH_PERIOD_SECONDS", "0.1"}, {"IPTABLES_OWN_CHAINS", "1"}}));
  ASSERT_TRUE(d.WaitFor("WATCHER: started watching " + config_ + " every 100ms")) << d.Stderr();
  auto count = [this](const std::string& request) {
    const Lines all = asked();
    return std::count(all.begin(), all.end(), request);
  };
  auto lists = [&count] { return count("GET /v1.41/containers/json"); };
  EXPECT_EQ(lists(), 1);
  auto inspected = [&count] { return count("GET /v1.41/containers/web/json"); };
  EXPECT_EQ(inspected(), 2) << "the wait for web, then the sweep's inspection";

  WriteFile(config_, kTwoPolicies);
  ASSERT_TRUE(d.WaitFor(kDone, 2)) << d.Stderr();
  EXPECT_EQ(lists(), 1);

  stream(1)->Drop();
  stream(2);
  ASSERT_TRUE(d.WaitFor(kDone, 3)) << d.Stderr();
  EXPECT_EQ(lists(), 2);
  for (const std::string& line : d.Messages()) {
    EXPECT_FALSE(line.starts_with("FIREWALL: WARNING cannot sweep")) << line;
  }
  d.Signal(SIGTERM);
  EXPECT_TRUE(exitedWith(d.Wait(), 0));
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

// An event stream line for a container start, as the Engine sends it.
std::string startEvent(const std::string& name) {
  return R"({"status":"start","id":"id-)" + name +
         R"(","Type":"container","Action":"start","Actor":{"ID":"id-)" + name +
         R"(","Attributes":{"name":")" + name + R"("}}})" + "\n";
}

const char* kWebAndProxy = R"({
  "networks": {"front": {"network_name": "front-net", "subnet": "10.1.0.0/16",
                         "gateway": "10.1.0.1"}},
  "ips": {"10.1.0.2": {"ip": "10.1.0.2", "container_name": "web"}},
  "policies": [{"service_name": "dns", "nat": "dnat", "selector": "proxy", "to": "10.1.0.2",
                "port": 53, "proto": "udp"}]
})";

// A start of a container that the file names gives one pass; one it does not name gives none and
// no line; a burst of starts gives one pass. The second pass finds the address in place.
TEST_F(DaemonTest, ContainerStartsOfNamedContainersAskForOnePass) {
  startEngine();
  WriteFile(config_, kWebAndProxy);
  DaemonProcess d(dir_, env());
  ASSERT_TRUE(d.WaitFor("WATCHER: started watching " + config_ + " every 30s")) << d.Stderr();
  auto events = stream();
  events->Send(startEvent("unrelated"));
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(d.Count(kDone), 1) << d.Stderr();

  events->Send(startEvent("web"));
  ASSERT_TRUE(d.WaitFor(kDone, 2)) << d.Stderr();
  EXPECT_EQ(d.Count("EVENTS: container web started, pass requested"), 1);
  // The started container first, then the full pass: both find its address in place.
  EXPECT_EQ(d.Count("FIREWALL: placing the started containers first: web"), 1);
  EXPECT_EQ(d.Count("FIREWALL: container web already connected to network front-net with IP "
                    "10.1.0.2"),
            2);
  for (int i = 0; i < 10; ++i) {
    events->Send(startEvent(i % 2 ? "web" : "proxy"));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(d.WaitFor(kDone, 3)) << d.Stderr();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(d.Count(kDone), 3) << "ten starts within 100 ms give one pass";
  for (const auto& line : d.Messages()) {
    EXPECT_EQ(line.find("unrelated"), std::string::npos) << line;
    EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
  }
  // One attachment in all: the later passes found it in place.
  int connects = 0;
  for (const auto& a : asked()) connects += a.ends_with("/connect");
  EXPECT_EQ(connects, 1);
}

// Docker moves its own rules when any network is created: a network made by someone else asks
// for a pass, with a line that names it; so does a container taken off a network of the file,
// but not one taken off another network.
TEST_F(DaemonTest, NetworkEventsAskForAPass) {
  startEngine();
  WriteFile(config_, kWebAndProxy);
  DaemonProcess d(dir_, env());
  ASSERT_TRUE(d.WaitFor("WATCHER: started watching " + config_ + " every 30s")) << d.Stderr();
  auto events = stream();
  events->Send(R"({"Type":"network","Action":"create","Actor":{"ID":"n9",)"
               R"("Attributes":{"name":"someone-elses","type":"bridge"}}})"
               "\n");
  ASSERT_TRUE(d.WaitFor(kDone, 2)) << d.Stderr();
  EXPECT_EQ(d.Count("EVENTS: network someone-elses created, pass requested"), 1);
  events->Send(R"({"Type":"network","Action":"disconnect","Actor":{"ID":"n9",)"
               R"("Attributes":{"container":"0123456789abcdef0123","name":"someone-elses"}}})"
               "\n");
  events->Send(R"({"Type":"network","Action":"disconnect","Actor":{"ID":"n1",)"
               R"("Attributes":{"container":"0123456789abcdef0123","name":"front-net"}}})"
               "\n");
  ASSERT_TRUE(d.WaitFor(kDone, 3)) << d.Stderr();
  EXPECT_EQ(d.Count("EVENTS: container 0123456789ab disconnected from network front-net, "
                    "pass requested"),
            1);
  EXPECT_EQ(d.Count("EVENTS: container 0123456789ab disconnected from network someone-elses, "
                    "pass requested"),
            0);
}

// A steady trickle of starts, one every 300 ms for 10 s, cannot hold passes off: the quiet
// spell's ceiling gives a pass about every 2 s while it lasts.
TEST_F(DaemonTest, ATrickleOfStartsStillGetsPasses) {
  startEngine();
  WriteFile(config_, kWebAndProxy);
  DaemonProcess d(dir_, env());
  ASSERT_TRUE(d.WaitFor("WATCHER: started watching " + config_ + " every 30s")) << d.Stderr();
  auto events = stream();
  for (int i = 0; i < 34; ++i) {
    events->Send(startEvent("web"));
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_GE(d.Count(kDone) - 1, 4) << d.Stderr();
  // One line per pass for the one container; the rest are counted.
  EXPECT_LE(d.Count("EVENTS: container web started, pass requested"), d.Count(kDone));
}

// A stream that breaks as soon as it is subscribed: the backoff grows all the same, so there is
// at most one full pass per backoff step (0.5, 1, 2, 4 s: five subscriptions in 8 s).
TEST_F(DaemonTest, AStreamThatBreaksAtOnceGivesOnePassPerBackoffStep) {
  startEngine();
  WriteFile(config_, kWebAndProxy);
  DaemonProcess d(dir_, env());
  const auto until = std::chrono::steady_clock::now() + 8s;
  size_t dropped = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto all = streams();
    for (; dropped < all.size(); ++dropped) {
      if (all[dropped]->WaitOpened(2s)) all[dropped]->Drop();
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(streams().size(), 5u);
  EXPECT_GE(streams().size(), 3u);
  EXPECT_LE(d.Count("EVENTS: subscribed to container start events, running a full pass"), 4);
  EXPECT_LE(d.Count(kDone), 5) << d.Stderr();
}

// An Engine that takes the subscription and never answers it: the first pass still runs, the
// stall is reported within 15 s, and SIGTERM is served at once.
TEST_F(DaemonTest, AStalledSubscriptionIsReportedAndTheStopStillServed) {
  stallEvents_ = true;
  startEngine();
  WriteFile(config_, kWebAndProxy);
  DaemonProcess d(dir_, env());
  ASSERT_TRUE(d.WaitFor("WATCHER: started watching " + config_ + " every 30s")) << d.Stderr();
  const std::string warning =
      "EVENTS: WARNING cannot subscribe to container start events: failed to follow container "
      "events: Get \"http://" +
      docker::QueryEscape(dir_.File("docker.sock")) +
      "/v1.41/events?filters=" + docker::QueryEscape(docker::EventFilter()) +
      "\": no answer headers within 10s, the time limit of a subscription; retrying";
  ASSERT_TRUE(d.WaitFor(warning, 1, 15s)) << d.Stderr();
  d.Signal(SIGTERM);
  const int status = d.Wait(1s);
  EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << d.Stderr();
}

// The stream dropped: one line, a reconnection after the backoff, and one full pass.
TEST_F(DaemonTest, ALostEventStreamReconnectsAndRunsAFullPass) {
  startEngine();
  WriteFile(config_, kWebAndProxy);
  DaemonProcess d(dir_, env());
  ASSERT_TRUE(d.WaitFor("WATCHER: started watching " + config_ + " every 30s")) << d.Stderr();
  stream(1)->Drop();
  stream(2);
  ASSERT_TRUE(d.WaitFor(kDone, 2)) << d.Stderr();
  EXPECT_EQ(d.Count("EVENTS: subscribed to container start events, running a full pass"), 1);
  int lost = 0;
  for (const auto& line : d.Messages()) lost += line.starts_with("EVENTS: WARNING lost the event");
  EXPECT_EQ(lost, 1);
  // The new subscription still works.
  stream(2)->Send(startEvent("proxy"));
  ASSERT_TRUE(d.WaitFor(kDone, 3)) << d.Stderr();
}

// With the Engine not up at start, the first pass fails step by step; the first subscription
// that works brings the pass that makes it right, with nobody touching the file.
TEST_F(DaemonTest, AnEngineThatComesUpLateGetsAFullPass) {
  WriteFile(config_, kOnePolicy);
  DaemonProcess d(dir_, env());
  ASSERT_TRUE(d.WaitFor("WATCHER: started watching " + config_ + " every 30s")) << d.Stderr();
  EXPECT_EQ(d.Count(kDone), 1);
  startEngine();
  ASSERT_TRUE(d.WaitFor(kDone, 2, 10s)) << d.Stderr();
  EXPECT_EQ(d.Count("EVENTS: subscribed to container start events, running a full pass"), 1);
  int cannot = 0;
  for (const auto& line : d.Messages()) {
    cannot += line.starts_with("EVENTS: WARNING cannot subscribe to container start events: ");
  }
  EXPECT_EQ(cannot, 1) << "one line for the whole outage";
  int connects = 0;
  for (const auto& a : asked()) connects += a.ends_with("/connect");
  EXPECT_EQ(connects, 1);
}

TEST_F(DaemonTest, WithoutEventsNoSubscriptionAndNoPassOnAStart) {
  startEngine();
  WriteFile(config_, kWebAndProxy);
  DaemonProcess d(dir_, env({{"WATCH_DOCKER_EVENTS", "false"}, {"RESYNC_PERIOD_SECONDS", "x"}}));
  ASSERT_TRUE(d.WaitFor("WATCHER: started watching " + config_ + " every 30s")) << d.Stderr();
  Lines m = d.Messages();
  m.resize(7);
  EXPECT_EQ(
      m, (Lines{kStartLine, "MAIN: config path = " + config_, "MAIN: watch period = 30s",
                "MAIN: debug = false", "MAIN: watch docker events = false",
                "MAIN: invalid RESYNC_PERIOD_SECONDS=x, periodic resync stays off", kResyncOff}));
  for (const auto& a : asked()) EXPECT_FALSE(a.ends_with("/events")) << a;
  for (const auto& line : d.Messages()) EXPECT_FALSE(line.starts_with("EVENTS:")) << line;
}

TEST_F(DaemonTest, PeriodicResyncRunsFullPasses) {
  startEngine();
  WriteFile(config_, "{}");
  DaemonProcess d(dir_, env({{"RESYNC_PERIOD_SECONDS", "1"}}));
  ASSERT_TRUE(d.WaitFor("MAIN: resync period = 1s")) << d.Stderr();
  ASSERT_TRUE(d.WaitFor(kDone, 3)) << d.Stderr();
  EXPECT_GE(d.Count("MAIN: periodic resync, reconciling"), 2);
}

// SIGHUP loads the file again and runs a pass, even when the file no longer loads; it never
// ends the daemon.
TEST_F(DaemonTest, SighupReloadsAndRunsAPass) {
  startEngine();
  WriteFile(config_, kOnePolicy);
  DaemonProcess d(dir_, env());
  ASSERT_TRUE(d.WaitFor("WATCHER: started watching " + config_ + " every 30s")) << d.Stderr();
  std::this_thread::sleep_for(300ms);  // the signal wait is set up right after the watcher starts
  WriteFile(config_, kTwoPolicies);
  d.Signal(SIGHUP);
  ASSERT_TRUE(d.WaitFor(kDone, 2)) << d.Stderr();
  EXPECT_EQ(d.Count("MAIN: received signal hangup, reloading and reconciling"), 1);
  EXPECT_NE(calls().find("--comment dns -j ACCEPT"), std::string::npos);

  WriteFile(config_, "{\"policies\": [");
  d.Signal(SIGHUP);
  ASSERT_TRUE(d.WaitFor(kDone, 3)) << d.Stderr();
  EXPECT_NE(d.Stderr().find("MAIN: failed to reload config: failed to parse config file "),
            std::string::npos);
  EXPECT_EQ(d.Wait(0s), -1) << "still running";
  d.Signal(SIGTERM);
  EXPECT_TRUE(exitedWith(d.Wait(), 0));
}

// An iptables run that never ends (the xtables lock held elsewhere) ends with the daemon: the
// stop kills it rather than leaving it to wait on.
TEST_F(DaemonTest, TheStopKillsAnIptablesRunThatWaits) {
  const std::string hung = dir_.File("hung.pid");
  const std::string iptables = programs_ + "/iptables";
  WriteFile(iptables, std::string("#!/bin/sh\ncase \" $* \" in *\" -I \"*) echo $$ > ") + hung +
                          ".new; mv " + hung + ".new " + hung + "; exec sleep 600;; esac\n" +
                          std::string(testing::kFakeProgram)
                              .substr(std::string(testing::kFakeProgram).find('\n') + 1));
  ASSERT_EQ(::chmod(iptables.c_str(), 0755), 0);
  WriteFile(config_, "{}");
  DaemonProcess d(dir_, env({{"WATCH_PERIOD_SECONDS", "0.1"}, {"WATCH_DOCKER_EVENTS", "false"}}));
  ASSERT_TRUE(d.WaitFor("WATCHER: started watching " + config_ + " every 100ms")) << d.Stderr();
  std::this_thread::sleep_for(300ms);  // the signal wait is set up right after the watcher starts
  WriteFile(config_,
            R"({"policies": [{"service_name": "a", "from": "10.1.0.2", "to": "10.1.0.9"}]})");
  std::string pid;
  for (int i = 0; i < 2000 && pid.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    pid = testing::readFile(hung);
  }
  ASSERT_FALSE(pid.empty()) << "no iptables -I run began\n" << d.Stderr();
  pid.erase(pid.find_last_not_of('\n') + 1);
  d.Signal(SIGTERM);
  EXPECT_TRUE(exitedWith(d.Wait(), 0)) << d.Stderr();
  EXPECT_EQ(d.Count("MAIN: shutdown complete"), 1);
  // Killed: gone, or a zombie until its new parent reaps it.
  std::string state = testing::readFile("/proc/" + pid + "/stat");
  for (int i = 0; i < 500 && !state.empty() && state.find(") Z ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    state = testing::readFile("/proc/" + pid + "/stat");
  }
  EXPECT_TRUE(state.empty() || state.find(") Z ") != std::string::npos) << state;
  if (!state.empty() && state.find(") Z ") == std::string::npos) ::kill(std::stoi(pid), SIGKILL);
}

// Passes from the file, the events and SIGHUP follow one another, never overlapping.
TEST_F(DaemonTest, TriggersAtOnceNeverOverlapPasses) {
  startEngine();
  WriteFile(config_, kWebAndProxy);
  DaemonProcess d(dir_, env({{"WATCH_PERIOD_SECONDS", "0.1"}}));
  ASSERT_TRUE(d.WaitFor("WATCHER: started watching " + config_ + " every 100ms")) << d.Stderr();
  std::this_thread::sleep_for(300ms);
  auto events = stream();
  for (int i = 0; i < 5; ++i) {
    WriteFile(config_, std::string(kWebAndProxy) + std::string(i + 1, ' '));
    events->Send(startEvent("web"));
    d.Signal(SIGHUP);
    std::this_thread::sleep_for(30ms);
  }
  std::this_thread::sleep_for(1500ms);
  int open = 0, passes = 0;
  for (const auto& line : d.Messages()) {
    if (line == "FIREWALL: starting full reconciliation") {
      EXPECT_EQ(open, 0) << "a pass began inside another";
      ++open;
    } else if (line == kDone) {
      --open;
      ++passes;
    }
  }
  EXPECT_EQ(open, 0);
  EXPECT_GE(passes, 2);
}

// Stop stays prompt whatever the daemon is doing: waiting to reconnect, or inside a pass that
// waits for a container.
TEST_F(DaemonTest, SigtermDuringBackoffOrAPassEndsPromptly) {
  for (bool duringPass : {false, true}) {
    SCOPED_TRACE(duringPass ? "during a pass" : "during the reconnection backoff");
    engine_.reset();
    ::unlink(dir_.File("docker.sock").c_str());
    streams_.clear();
    if (duringPass) startEngine();
    WriteFile(config_, "{}");
    DaemonProcess d(dir_, env());
    ASSERT_TRUE(d.WaitFor("WATCHER: started watching " + config_ + " every 30s")) << d.Stderr();
    std::this_thread::sleep_for(300ms);
    if (duringPass) {
      WriteFile(config_, R"({"networks": {"a": {"network_name": "a", "subnet": "10.1.0.0/16"}},
                             "ips": {"10.1.0.5": {"container_name": "ghost"}}})");
      d.Signal(SIGHUP);
      ASSERT_TRUE(d.WaitFor("FIREWALL: connecting container ghost to network a with IP 10.1.0.5"));
    }
    const auto sent = std::chrono::steady_clock::now();
    d.Signal(SIGTERM);
    int status = d.Wait(5s);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
    EXPECT_TRUE(exitedWith(status, 0)) << status;
    EXPECT_EQ(d.Count("MAIN: shutdown complete"), 1);
  }
}

// A notify socket of the service manager, on which the test hears what the daemon sends.
class NotifyListener {
 public:
  explicit NotifyListener(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifyListener() { ::close(fd_); }
  const std::string& path() const { return path_; }
  // The next message, "(nothing)" after 10 s.
  std::string Receive() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : std::string("(nothing)");
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The service manager's view: READY=1 once the first pass has ended and the triggers run, a
// STATUS= line after every pass, STOPPING=1 at the stop. Heard on a real notify socket.
TEST_F(DaemonTest, TellsTheServiceManagerReadyStatusAndStopping) {
  startEngine();
  WriteFile(config_, kOnePolicy);
  NotifyListener manager(dir_.File("notify"));

  DaemonProcess d(dir_, env({{"NOTIFY_SOCKET", manager.path()}}));
  const std::string status = manager.Receive();
  EXPECT_TRUE(status.starts_with("STATUS=last pass ended ")) << status;
  EXPECT_TRUE(status.ends_with(", 0 failed steps")) << status;
  EXPECT_EQ(manager.Receive(), "READY=1");
  EXPECT_EQ(d.Count(kDone), 1) << "ready only after the first pass";

  // A pass with two failed steps: the network and the attachment are refused.
  engine_->SetHandler([](const RecordedRequest& r) {
    if (r.path.ends_with("/events")) return Reply::Stream(std::make_shared<ChunkedStream>());
    if (r.path.find("/containers/") != std::string::npos) {
      return Named(r, Reply::JSON(200, R"({"State":{"Running":true,"Pid":4242}})"));
    }
    return Reply::JSON(500, R"({"message":"engine is broken"})");
  });
  std::this_thread::sleep_for(300ms);
  d.Signal(SIGHUP);
  const std::string failed = manager.Receive();
  EXPECT_TRUE(failed.starts_with("STATUS=last pass ended ")) << failed;
  EXPECT_TRUE(failed.ends_with(", 2 failed steps")) << failed << "\n" << d.Stderr();

  d.Signal(SIGTERM);
  EXPECT_EQ(manager.Receive(), "STOPPING=1");
  EXPECT_TRUE(exitedWith(d.Wait(), 0));
}

// A file that stops loading, by an edit or at SIGHUP: the daemon's own line, then an ERROR line
// with the path and what to do; the status says the file was refused until one loads again.
// SIGHUP's pass runs on the last good model, and keeps the refusal in the status.
TEST_F(DaemonTest, ARefusedFileIsAnErrorAndTheStatusSaysSo) {
  startEngine();
  WriteFile(config_, kOnePolicy);
  NotifyListener manager(dir_.File("notify"));
  DaemonProcess d(dir_, env({{"NOTIFY_SOCKET", manager.path()}, {"WATCH_PERIOD_SECONDS", "0.1"}}));
  ASSERT_TRUE(manager.Receive().starts_with("STATUS=last pass ended "));
  ASSERT_EQ(manager.Receive(), "READY=1");

  const std::string why = "failed to parse config file " + config_ +
                          ": parse error at line 1, column 17: syntax error while parsing object "
                          "key - unexpected '}'; expected string literal";
  const std::string refusal = "MAIN: ERROR " + config_ +
                              " refused, the last good file stays in force: " + why +
                              "; correct the file, or create it, or set NETWORKS_CONFIG_PATH to "
                              "its path and restart";
  WriteFile(config_, "{\"policies\": [],}");
  ASSERT_TRUE(d.WaitFor(refusal)) << d.Stderr();
  Lines m = d.Messages();
  auto at = std::find(m.begin(), m.end(), refusal);
  ASSERT_GE(at - m.begin(), 3);
  EXPECT_EQ(Lines(at - 3, at + 1),
            (Lines{"WATCHER: detected change in " + config_,
                   "MAIN: config file change detected, reloading and reconciling",
                   "MAIN: failed to reload config: " + why, refusal}));
  std::string status = manager.Receive();
  const std::string refusedStatus =
      "STATUS=file refused, the last good one stays in force: " + why + "; last pass ended ";
  EXPECT_TRUE(status.starts_with(refusedStatus)) << status;
  EXPECT_TRUE(status.ends_with(", 0 failed steps")) << status;
  EXPECT_EQ(d.Count(kDone), 1) << "no pass for a refused edit";

  d.Signal(SIGHUP);
  ASSERT_TRUE(d.WaitFor(kDone, 2)) << d.Stderr();
  EXPECT_EQ(d.Count(refusal), 2);
  m = d.Messages();
  at = std::find(m.begin(), m.end(), "MAIN: received signal hangup, reloading and reconciling");
  ASSERT_LE(at + 3, m.end());
  EXPECT_EQ(Lines(at + 1, at + 4), (Lines{"MAIN: failed to reload config: " + why, refusal,
                                          "FIREWALL: starting full reconciliation"}));
  EXPECT_TRUE(manager.Receive().starts_with(refusedStatus)) << "the refusal itself";
  status = manager.Receive();
  EXPECT_TRUE(status.starts_with(refusedStatus))
      << "after the pass on the last good model: " << status;

  // Mended: a pass, and the status is the pass's alone again.
  WriteFile(config_, kTwoPolicies);
  ASSERT_TRUE(d.WaitFor(kDone, 3)) << d.Stderr();
  status = manager.Receive();
  EXPECT_TRUE(status.starts_with("STATUS=last pass ended ")) << status;
  EXPECT_EQ(d.Count(refusal), 2);
  d.Signal(SIGTERM);
  EXPECT_EQ(manager.Receive(), "STOPPING=1");
  EXPECT_TRUE(exitedWith(d.Wait(), 0));
}

// A first pass that runs longer than 5 s says how far it is, in the log and the status, and
// moves the service manager's start limit on; here each iptables run takes 0.4 s. Each forward
// policy asks for four rules: the stateful rule, its accept, and two raw accepts.
TEST_F(DaemonTest, ALongFirstPassReportsProgressAndExtendsTheStartLimit) {
  startEngine();
  std::string slow = testing::kFakeProgram;
  slow.insert(slow.find('\n') + 1, "sleep 0.4\n");
  WriteFile(programs_ + "/iptables", slow);
  std::string policies;
  for (int i = 0; i < 3; ++i) {
    policies += std::string(i ? "," : "") + R"({"service_name": "p)" + std::to_string(i) +
                R"(", "from": "10.1.0.2", "to": "10.1.0.9", "port": )" + std::to_string(80 + i) +
                "}";
  }
  WriteFile(config_, R"({"policies": [)" + policies + "]}");
  NotifyListener manager(dir_.File("notify"));
  DaemonProcess d(dir_, env({{"NOTIFY_SOCKET", manager.path()}}));

  // Until READY=1: each report's extension and status, then the pass's status.
  Lines heard;
  while (heard.empty() || (heard.back() != "READY=1" && heard.back() != "(nothing)")) {
    heard.push_back(manager.Receive());
  }
  Lines reports;
  for (const std::string& m : d.Messages()) {
    if (m.starts_with("MAIN: pass in progress: ")) reports.push_back(m);
  }
  ASSERT_FALSE(reports.empty()) << d.Stderr();
  ASSERT_EQ(heard.size(), 2 * reports.size() + 2) << d.Stderr();
  for (size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(reports[i]);
    EXPECT_EQ(heard[2 * i], "EXTEND_TIMEOUT_USEC=90000000");
    EXPECT_EQ(heard[2 * i + 1], "STATUS=" + reports[i].substr(6));
    // "MAIN: pass in progress: N of 3 policies, Ds so far", D at least 5 s into the pass.
    const size_t of = reports[i].find(" of 3 policies, ");
    ASSERT_NE(of, std::string::npos);
    EXPECT_TRUE(reports[i].ends_with("s so far"));
    EXPECT_GE(std::stoi(reports[i].substr(of + 16)), 5);
  }
  EXPECT_TRUE(heard[heard.size() - 2].starts_with("STATUS=last pass ended "));
  EXPECT_EQ(heard.back(), "READY=1");

  Lines m = d.Messages();
  auto done = std::find(m.begin(), m.end(), kDone);
  ASSERT_NE(done, m.end());
  ASSERT_NE(done + 1, m.end());
  EXPECT_TRUE((done + 1)->starts_with("MAIN: pass summary: 6 rules, 0 failed steps, took "))
      << *(done + 1);
  d.Signal(SIGTERM);
  EXPECT_EQ(manager.Receive(), "STOPPING=1");
  EXPECT_TRUE(exitedWith(d.Wait(), 0));
}

// An Engine that filters with nftables: an ERROR line in every pass and in the service's
// status. The backend is read by the first pass, and again by the pass after the event stream
// came back, when the Engine may have been restarted with the iptables backend.
TEST_F(DaemonTest, AnNftablesEngineIsAnErrorOfEveryPassAndOfTheStatus) {
  const std::string problem =
      "Docker uses its nftables firewall backend: rules in iptables cannot allow what it drops; "
      "start the Docker Engine with its iptables backend (\"firewall-backend\": \"iptables\" "
      "in daemon.json, or dockerd --firewall-backend=iptables)";
  startEngine();
  setFirewallBackend("nftables");
  WriteFile(config_, kOnePolicy);
  NotifyListener manager(dir_.File("notify"));
  DaemonProcess d(dir_, env({{"NOTIFY_SOCKET", manager.path()}}));
  auto infoReads = [this] {
    int n = 0;
    for (const auto& a : asked()) n += a == "GET /v1.41/info";
    return n;
  };

  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    const std::string status = manager.Receive();
    EXPECT_TRUE(status.starts_with("STATUS=last pass ended ")) << status;
    EXPECT_TRUE(status.ends_with(", 1 failed step; ERROR " + problem)) << status;
    if (pass == 1) {
      EXPECT_EQ(manager.Receive(), "READY=1");
      // At start, right after the pass's first line.
      Lines m = d.Messages();
      auto at = std::find(m.begin(), m.end(), "FIREWALL: ERROR " + problem);
      ASSERT_NE(at, m.end()) << d.Stderr();
      EXPECT_EQ(*(at - 1), "FIREWALL: starting full reconciliation");
      d.Signal(SIGHUP);
    }
  }
  EXPECT_EQ(d.Count("FIREWALL: ERROR " + problem), 2);
  EXPECT_EQ(infoReads(), 1) << "SIGHUP's pass does not read it again";

  // The Engine restarts with the iptables backend: the stream breaks and comes back.
  setFirewallBackend("iptables");
  stream(1)->Drop();
  const std::string after = manager.Receive();
  EXPECT_TRUE(after.ends_with(", 0 failed steps")) << after << "\n" << d.Stderr();
  EXPECT_EQ(infoReads(), 2);
  EXPECT_EQ(d.Count("FIREWALL: ERROR " + problem), 2);

  d.Signal(SIGTERM);
  EXPECT_EQ(manager.Receive(), "STOPPING=1");
  EXPECT_TRUE(exitedWith(d.Wait(), 0));
}

}  // namespace
}  // namespace corvane::daemon
