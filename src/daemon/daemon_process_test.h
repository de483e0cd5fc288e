#pragma once

// The daemon as a process for the process-level tests: the program under test (with stand-in
// iptables programs) run in the background against a fake Docker Engine on a Unix socket, its
// log read back as messages.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "docker/fake_daemon_test.h"
#include "iptables/flavours_test.h"

namespace corvane::daemon::testing {

using namespace std::chrono_literals;
using docker::testing::ChunkedStream;
using docker::testing::FakeDaemon;
using docker::testing::RecordedRequest;
using docker::testing::Reply;
using docker::testing::TempDir;
using docker::testing::WriteFile;
using Lines = std::vector<std::string>;

// Records each call in calls.log beside itself and answers as on an empty host: neither
// flavour's tables show anything of Docker's, checks find nothing, listings are empty.
inline const char* kFakeProgram = R"sh(#!/bin/sh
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

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The daemon running in the background, its output in files; as the user and group `user`
// when given.
class DaemonProcess {
 public:
  DaemonProcess(const TempDir& dir, const std::map<std::string, std::string>& env,
                std::optional<uid_t> user = std::nullopt)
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
      if (user && (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0)) {
        ::_exit(126);
      }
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
  pid_t pid() const { return pid_; }
  // The resident set size from /proc, as "VmRSS: 12345 kB".
  std::string ResidentMemory() const {
    std::istringstream in(readFile("/proc/" + std::to_string(pid_) + "/status"));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmRSS:")) return line;
    }
    return "VmRSS: unknown";
  }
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
};

inline bool exitedWith(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

inline const char* kStartLine = "MAIN: starting corvane firewall container manager";
inline const char* kDone = "FIREWALL: full reconciliation completed";

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    programs_ = dir_.File("programs");
    ASSERT_EQ(::mkdir(programs_.c_str(), 0755), 0);
    for (const char* name : {"iptables", "iptables-legacy", "iptables-legacy-save",
                             "iptables-nft-save", "nsenter", "sh"}) {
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

  void TearDown() override {
    if (container_ > 0) {
      ::kill(container_, SIGKILL);
      ::waitpid(container_, nullptr, 0);
    }
  }

  // A fake engine that knows no network and whose containers run, except "ghost", as a process
  // in a network namespace of its own. It keeps the attachments made, shows them in
  // inspections, and answers each event subscription with a stream that stays open (streams()
  // gives them, newest last), or none with stallEvents_.
  void startEngine() {
    container_ = iptables::testing::StartNamespaceProcess();
    ASSERT_GT(container_, 0) << "a process in a network namespace of its own";
    engine_ = FakeDaemon::OnUnixSocket(dir_.File("docker.sock"));
    engine_->SetHandler([this](const RecordedRequest& r) {
      if (r.path.ends_with("/_ping")) {
        Reply ping = Reply::Text(200, "OK");
        ping.headers.emplace_back("Api-Version", "1.41");
        return ping;
      }
      std::lock_guard<std::mutex> lock(engineMu_);
      if (r.path.ends_with("/events")) {
        if (stallEvents_) return Reply::Hang(Reply{});
        streams_.push_back(std::make_shared<ChunkedStream>());
        return Reply::Stream(streams_.back());
      }
      if (r.path.ends_with("/info")) {
        nlohmann::json info = {{"ServerVersion", "20.10.24"}};
        if (!firewallBackend_.empty()) info["FirewallBackend"] = {{"Driver", firewallBackend_}};
        return Reply::JSON(200, info.dump());
      }
      if (r.method == "GET" && r.path.ends_with("/networks")) return Reply::JSON(200, "[]");
      if (r.path.ends_with("/networks/create")) return Reply::JSON(201, R"({"Id":"n1"})");
      // The running containers, for the own-chain sweep: web alone.
      if (r.path.ends_with("/containers/json")) {
        return Reply::JSON(200, R"([{"Id":"web","Names":["/web"]}])");
      }
      if (r.path.ends_with("/connect")) {
        // /v1.41/networks/NAME/connect with {"Container":"C","EndpointConfig":{...IPv4Address}}
        const std::string net = r.path.substr(16, r.path.size() - 16 - 8);
        auto body = nlohmann::json::parse(r.body);
        // The container is named by the ID its inspection gave, "id-NAME".
        const std::string id = body["Container"].get<std::string>();
        if (!id.starts_with("id-")) return Reply::JSON(404, R"({"message":"No such container"})");
        attached_[id.substr(3)][net] =
            body["EndpointConfig"]["IPAMConfig"]["IPv4Address"].get<std::string>();
        return Reply::Text(200, "");
      }
      const std::string name = r.path.substr(r.path.find("/containers/") + 12,
                                             r.path.size() - r.path.find("/containers/") - 17);
      nlohmann::json networks = nlohmann::json::object();
      for (const auto& [net, ip] : attached_[name]) {
        networks[net] = {{"IPAMConfig", {{"IPv4Address", ip}}}, {"IPAddress", ip}};
      }
      const bool runs = name != "ghost";
      nlohmann::json answer = {{"Id", "id-" + name},
                               {"Name", "/" + name},
                               {"State", {{"Running", runs}, {"Pid", runs ? container_ : 0}}},
                               {"NetworkSettings", {{"Networks", networks}}}};
      return Reply::JSON(200, answer.dump());
    });
  }

  // What GET /info gives as the firewall backend; "" leaves it out, as Engines before 28 do.
  void setFirewallBackend(std::string driver) {
    std::lock_guard<std::mutex> lock(engineMu_);
    firewallBackend_ = std::move(driver);
  }

  std::vector<std::shared_ptr<ChunkedStream>> streams() {
    std::lock_guard<std::mutex> lock(engineMu_);
    return streams_;
  }
  // Waits for the `n`th event subscription.
  std::shared_ptr<ChunkedStream> stream(size_t n = 1) {
    for (int i = 0; i < 1000; ++i) {
      auto all = streams();
      if (all.size() >= n && all[n - 1]->WaitOpened(10ms)) return all[n - 1];
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no event subscription number " << n;
    return std::make_shared<ChunkedStream>();
  }
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    for (const auto& r : engine_->APIRequests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  std::string calls() const { return readFile(programs_ + "/calls.log"); }

  TempDir dir_;
  std::string programs_;
  std::string config_;
  std::mutex engineMu_;
  std::vector<std::shared_ptr<ChunkedStream>> streams_;  // guarded by engineMu_
  bool stallEvents_ = false;  // the event subscription gets no answer; set before startEngine
  std::map<std::string, std::map<std::string, std::string>> attached_;  // guarded by engineMu_
  std::string firewallBackend_;                                         // guarded by engineMu_
  pid_t container_ = 0;  // the process of every running container
  // Last, so that it goes first: its threads use the members above until it has stopped.
  std::unique_ptr<FakeDaemon> engine_;
};

}  // namespace corvane::daemon::testing
