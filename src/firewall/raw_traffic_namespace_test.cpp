// Real traffic through the policy phase's rules, all inside network namespaces the test makes:
// the test thread moves into a fresh namespace that routes between two bridges, as a Docker
// host does, and each "container" is a forked child in a namespace of its own, attached to one
// bridge by a veth pair. The host's rules are those Engine 28 keeps: a raw PREROUTING drop for
// each container address reached from outside its bridge, and the isolation of the bridges in
// the forwarding chain.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/process.h"
#include "firewall/firewall.h"
#include "firewall/test_fakes.h"
#include "iptables/flavours_test.h"
#include "iptables/iptables.h"

namespace corvane::firewall {
namespace {

using iptables::testing::Flavour;
using iptables::testing::kFlavours;

constexpr const char* kClient = "10.71.1.2";  // on br-71aaaaaaaaaa
constexpr const char* kServer = "10.71.2.2";  // on br-71bbbbbbbbbb
constexpr const char* kLan = "10.71.9.2";     // behind a plain link, on no bridge

// Enters process `pid`'s network namespace; for a forked child only.
bool enterNamespaceOf(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// A child in `pid`'s namespace that accepts TCP connections on `port` and closes them; 0 when
// it could not listen.
pid_t startListener(pid_t pid, int port) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return 0;
  pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int s = -1;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = enterNamespaceOf(pid) && (s = ::socket(AF_INET, SOCK_STREAM, 0)) >= 0 &&
              ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 16) == 0;
    char c = ok ? '1' : '0';
    if (::write(ready[1], &c, 1) != 1 || !ok) ::_exit(1);
    for (;;) {
      int conn = ::accept(s, nullptr, nullptr);
      if (conn >= 0) ::close(conn);
    }
  }
  ::close(ready[1]);
  char c = '0';
  ssize_t n = child > 0 ? ::read(ready[0], &c, 1) : 0;
  ::close(ready[0]);
  if (child > 0 && (n != 1 || c != '1')) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return 0;
  }
  return child > 0 ? child : 0;
}

// Whether a TCP connection from `pid`'s namespace to `address`:`port` (from `sourcePort`, any
// when 0) is set up. A connection that the rules drop can only be told by its silence: the
// attempt gives up after 2 s.
bool connects(pid_t pid, const char* address, int port, int sourcePort = 0) {
  pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!enterNamespaceOf(pid)) ::_exit(2);
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (s < 0 || ::inet_pton(AF_INET, address, &a.sin_addr) != 1) ::_exit(2);
    if (sourcePort != 0) {
      int on = 1;
      sockaddr_in from = {};
      from.sin_family = AF_INET;
      from.sin_port = htons(static_cast<uint16_t>(sourcePort));
      if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
          ::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::_exit(2);
      }
    }
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ::_exit(0);
    if (errno != EINPROGRESS) ::_exit(1);
    pollfd p = {s, POLLOUT, 0};
    if (::poll(&p, 1, 2000) != 1) ::_exit(1);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
    ::_exit(err == 0 ? 0 : 1);
  }
  int status = 0;
  if (child <= 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether one datagram sent from `sender`'s namespace, from `source` (an address of that
// namespace), reaches a socket bound to `port` in `receiver`'s namespace within 2 s.
bool datagramArrives(pid_t sender, const char* source, pid_t receiver, const char* address,
                     int port) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return false;
  pid_t listener = ::fork();
  if (listener == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    int s = -1;
    bool ok = enterNamespaceOf(receiver) && (s = ::socket(AF_INET, SOCK_DGRAM, 0)) >= 0 &&
              ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    char c = ok ? '1' : '0';
    if (::write(ready[1], &c, 1) != 1 || !ok) ::_exit(2);
    pollfd p = {s, POLLIN, 0};
    ::_exit(::poll(&p, 1, 2000) == 1 ? 0 : 1);
  }
  ::close(ready[1]);
  char c = '0';
  bool listening = listener > 0 && ::read(ready[0], &c, 1) == 1 && c == '1';
  ::close(ready[0]);
  pid_t child = listening ? ::fork() : -1;
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    sockaddr_in from = {}, to = {};
    from.sin_family = to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    int s = -1;
    bool ok = enterNamespaceOf(sender) && (s = ::socket(AF_INET, SOCK_DGRAM, 0)) >= 0 &&
              ::inet_pton(AF_INET, source, &from.sin_addr) == 1 &&
              ::inet_pton(AF_INET, address, &to.sin_addr) == 1 &&
              ::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
              ::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1;
    ::_exit(ok ? 0 : 2);
  }
  if (child > 0) ::waitpid(child, nullptr, 0);
  int status = 0;
  if (listener <= 0 || ::waitpid(listener, &status, 0) != listener) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class RawTrafficTest : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    iptables::testing::EnterForFlavour(netns_, GetParam(), {"/usr/sbin/ip"});
    if (IsSkipped() || HasFatalFailure()) return;
    SetLogSink([this](std::string_view line) { log_.emplace_back(line); });

    client_ = startContainer();
    server_ = startContainer();
    ASSERT_NE(client_, 0);
    ASSERT_NE(server_, 0);
    attach(client_, "br-71aaaaaaaaaa", "vc71", kClient, "10.71.1.1");
    attach(server_, "br-71bbbbbbbbbb", "vs71", kServer, "10.71.2.1");
    // A host beyond the bridges, on a plain link.
    lan_ = startContainer();
    ASSERT_NE(lan_, 0);
    host("ip link add vl71 type veth peer name eth0 netns " + std::to_string(lan_) +
         " && ip addr add 10.71.9.1/24 dev vl71 && ip link set vl71 up");
    inContainer(lan_, std::string("ip link set lo up && ip addr add ") + kLan +
                          "/24 dev eth0 && ip link set eth0 up && ip route add default via "
                          "10.71.9.1");
    host("echo 1 > /proc/sys/net/ipv4/ip_forward");
    for (int port : {5432, 5433}) {
      for (pid_t where : {server_, client_}) {
        pid_t l = startListener(where, port);
        ASSERT_NE(l, 0) << "no listener on port " << port;
        children_.push_back(l);
      }
    }
    // Each side reaches its own gateway: the namespaces and addresses are in place.
    ASSERT_TRUE(connectsNoRules());
  }

  void TearDown() override {
    SetLogSink(nullptr);
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (!netns_.Leave()) ADD_FAILURE() << "setns back";
  }

  bool inside() const { return netns_.Inside(); }

  // A shell command in the test's namespace (never elsewhere).
  void host(const std::string& command) {
    if (!inside()) {
      ADD_FAILURE() << "refusing to run outside the test's namespace: " << command;
      return;
    }
    ProcessResult r = runner_.Run({"sh", "-c", command}, Capture::kStdoutAndStderr);
    EXPECT_TRUE(r.ok()) << command << "\n" << r.output;
  }

  void inContainer(pid_t pid, const std::string& command) {
    ProcessResult r =
        runner_.Run({"nsenter", "-t", std::to_string(pid), "-n", "--", "sh", "-c", command},
                    Capture::kStdoutAndStderr);
    EXPECT_TRUE(r.ok()) << command << "\n" << r.output;
  }

  pid_t startContainer() {
    pid_t pid = iptables::testing::StartNamespaceProcess();
    if (pid != 0) children_.push_back(pid);
    return pid;
  }

  // A bridge with the gateway's address, and the container on it by a veth pair.
  void attach(pid_t pid, const std::string& bridge, const std::string& veth,
              const std::string& address, const std::string& gateway) {
    host("ip link add " + bridge + " type bridge && ip addr add " + gateway + "/24 dev " + bridge +
         " && ip link set " + bridge + " up");
    host("ip link add " + veth + " type veth peer name eth0 netns " + std::to_string(pid) +
         " && ip link set " + veth + " master " + bridge + " up");
    inContainer(pid, "ip link set lo up && ip addr add " + address +
                         "/24 dev eth0 && ip link set eth0 up && ip route add default via " +
                         gateway);
  }

  // Before any rule: the two containers reach each other through the routing namespace.
  bool connectsNoRules() {
    return connects(client_, kServer, 5432) && connects(server_, kClient, 5432);
  }

  // The rules Engine 28 keeps for the two bridges, in the flavour's tables.
  void dockerRules() {
    const std::string ipt = GetParam().host + " -w ";
    const std::string fwd = GetParam().chain;
    host(ipt + "-t raw -F PREROUTING && " + ipt + "-F FORWARD");
    host(ipt + "-N DOCKER-USER 2>/dev/null; " + ipt + "-F DOCKER-USER; " + ipt +
         "-N DOCKER-ISOLATION-STAGE-1 2>/dev/null; " + ipt + "-F DOCKER-ISOLATION-STAGE-1");
    host(ipt + "-t raw -A PREROUTING -d " + kClient + " ! -i br-71aaaaaaaaaa -j DROP && " + ipt +
         "-t raw -A PREROUTING -d " + kServer + " ! -i br-71bbbbbbbbbb -j DROP");
    host(ipt + "-A FORWARD -j DOCKER-USER && " + ipt +
         "-A FORWARD -j DOCKER-ISOLATION-STAGE-1 && " + ipt +
         "-A FORWARD -o br-71aaaaaaaaaa -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT && " +
         ipt +
         "-A FORWARD -o br-71bbbbbbbbbb -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT");
    host(ipt + "-A DOCKER-ISOLATION-STAGE-1 -i br-71aaaaaaaaaa ! -o br-71aaaaaaaaaa -j DROP && " +
         ipt + "-A DOCKER-ISOLATION-STAGE-1 -i br-71bbbbbbbbbb ! -o br-71bbbbbbbbbb -j DROP");
    if (fwd == "DOCKER-USER") host(ipt + "-A DOCKER-USER -j RETURN");
  }

  std::vector<std::string> rawRules() { return chainRules("raw", "PREROUTING"); }

  std::vector<std::string> chainRules(const std::string& table, const std::string& chain) {
    ProcessResult r =
        runner_.Run({GetParam().host, "-w", "-t", table, "-S", chain}, Capture::kStdoutAndStderr);
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = r.output.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = r.output.substr(start, end - start);
      if (line.starts_with("-A ")) out.push_back(line);
    }
    return out;
  }

  SystemProcessRunner runner_;
  FakeEngine engine_;
  std::vector<std::string> log_;
  std::vector<pid_t> children_;
  pid_t client_ = 0, server_ = 0, lan_ = 0;
  iptables::testing::PrivateNetns netns_;
};

// The two bridges' networks, which do not masquerade (no nat rule here): replies keep the
// client's address. Policies: the client reaches the server on tcp 5432 and udp 5353, and
// anything on tcp 5433; the host beyond the bridges reaches the server on tcp 5432.
config::ConfigPtr policies() {
  config::NetworksConfig m;
  m.Networks["a"] = {"net-a", "10.71.1.0/24", "10.71.1.1"};
  m.Networks["b"] = {"net-b", "10.71.2.0/24", "10.71.2.1"};
  auto policy = [](std::string from, std::string to, int64_t port, std::string proto,
                   std::string name) {
    config::PolicyConfig p;
    p.From = std::move(from);
    p.To = std::move(to);
    p.Port = port;
    p.Proto = std::move(proto);
    p.ServiceName = std::move(name);
    return p;
  };
  m.Policies = {policy(kClient, kServer, 5432, "", "db"),
                policy(kClient, kServer, 5353, "udp", "dns"), policy(kClient, "", 5433, "", "out"),
                policy("10.71.9.0", kServer, 5432, "", "lan")};
  return std::make_shared<const config::NetworksConfig>(std::move(m));
}

// The client reaches the server on tcp 5432, over the same two networks.
config::ConfigPtr onePolicy() {
  config::NetworksConfig m;
  m.Networks["a"] = {"net-a", "10.71.1.0/24", "10.71.1.1"};
  m.Networks["b"] = {"net-b", "10.71.2.0/24", "10.71.2.1"};
  config::PolicyConfig p;
  p.From = kClient;
  p.To = kServer;
  p.Port = 5432;
  p.ServiceName = "db";
  m.Policies = {p};
  return std::make_shared<const config::NetworksConfig>(std::move(m));
}

// With Docker's drops, each policy's traffic flows in both paths, and nothing else does: not
// another port, not the other way, not a host beyond the bridges that picks a policy's port as
// its source port or forges a container's address. The accepts that earlier versions wrote on
// any interface go. After Docker moves its jumps above the daemon's rules, the next pass makes
// the traffic flow again. Without the raw accepts it does not flow.
TEST_P(RawTrafficTest, ThePolicysConnectionFlowsPastDockersRawDrops) {
  const std::string ipt = GetParam().host + " -w ";
  for (Orchestrator::RuleApply apply :
       {Orchestrator::RuleApply::kPerRule, Orchestrator::RuleApply::kBatch}) {
    SCOPED_TRACE(apply == Orchestrator::RuleApply::kBatch ? "batch" : "per rule");
    dockerRules();
    EXPECT_FALSE(connects(client_, kServer, 5432)) << "Docker's rules let the connection through";
    // What an earlier version wrote for "db" and "out": on any interface, replies included.
    host(ipt +
         "-t raw -I PREROUTING -s 10.71.1.2 -d 10.71.2.2 -p tcp --dport 5432 -m comment "
         "--comment db -j ACCEPT && " +
         ipt +
         "-t raw -I PREROUTING -s 10.71.2.2 -d 10.71.1.2 -p tcp --sport 5432 -m comment "
         "--comment db -j ACCEPT && " +
         ipt +
         "-t raw -I PREROUTING -d 10.71.1.2 -p tcp --sport 5433 -m comment --comment out "
         "-j ACCEPT");
    auto mgr = iptables::NewManager(false);
    ASSERT_EQ(mgr->Binary(), GetParam().host);
    auto cfg = policies();
    Orchestrator o(engine_, *mgr, cfg, apply);
    log_.clear();
    EXPECT_EQ(o.ReconcileAll(Context::Background(), cfg), 0);
    const std::string a = "-A PREROUTING ";
    using Lines = std::vector<std::string>;
    EXPECT_EQ(rawRules(),
              (Lines{a + "-s 10.71.9.0/24 -d 10.71.2.2/32 -p tcp -m tcp --dport 5432 -m comment "
                         "--comment lan -j ACCEPT",
                     a + "-s 10.71.1.2/32 -i br-71aaaaaaaaaa -p tcp -m tcp --dport 5433 -m comment "
                         "--comment out -j ACCEPT",
                     a + "-s 10.71.2.2/32 -d 10.71.1.2/32 -i br-71bbbbbbbbbb -p udp -m udp --sport "
                         "5353 -m comment --comment dns -j ACCEPT",
                     a + "-s 10.71.1.2/32 -d 10.71.2.2/32 -i br-71aaaaaaaaaa -p udp -m udp --dport "
                         "5353 -m comment --comment dns -j ACCEPT",
                     a + "-s 10.71.2.2/32 -d 10.71.1.2/32 -i br-71bbbbbbbbbb -p tcp -m tcp --sport "
                         "5432 -m comment --comment db -j ACCEPT",
                     a + "-s 10.71.1.2/32 -d 10.71.2.2/32 -i br-71aaaaaaaaaa -p tcp -m tcp --dport "
                         "5432 -m comment --comment db -j ACCEPT",
                     a + "-d 10.71.1.2/32 ! -i br-71aaaaaaaaaa -j DROP",
                     a + "-d 10.71.2.2/32 ! -i br-71bbbbbbbbbb -j DROP"}));
    const Lines raw = rawRules();
    std::vector<std::string> warnings;
    for (const std::string& l : log_) {
      if (size_t at = l.find("FIREWALL: WARNING"); at != std::string::npos) {
        warnings.push_back(l.substr(at, l.find_last_not_of('\n') + 1 - at));
      }
    }
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "FIREWALL: WARNING policy[2] the replies to 10.71.1.2 keep its address "
                            "(its network does not masquerade) and may come from anywhere: they "
                            "get no raw accept"}));
    EXPECT_TRUE(connects(client_, kServer, 5432));
    EXPECT_TRUE(datagramArrives(client_, kClient, server_, kServer, 5353));
    EXPECT_TRUE(connects(lan_, kServer, 5432));
    EXPECT_FALSE(connects(client_, kServer, 5433));
    EXPECT_FALSE(connects(server_, kClient, 5432));
    EXPECT_FALSE(connects(lan_, kServer, 5433));
    // The LAN from each policy's port, and with the client's address.
    for (int sourcePort : {5432, 5433, 5353}) {
      SCOPED_TRACE(sourcePort);
      EXPECT_FALSE(connects(lan_, kClient, 5432, sourcePort));
      EXPECT_FALSE(connects(lan_, kClient, 5433, sourcePort));
    }
    // Forged: the LAN host takes the client's address for a moment.
    inContainer(lan_, std::string("ip addr add ") + kClient + "/32 dev eth0");
    EXPECT_FALSE(datagramArrives(lan_, kClient, server_, kServer, 5353));
    inContainer(lan_, std::string("ip addr del ") + kClient + "/32 dev eth0");

    // The reply accept an earlier version wrote for "out" lets the LAN in from port 5433; the
    // next pass takes it out.
    host(ipt +
         "-t raw -I PREROUTING -d 10.71.1.2 -p tcp --sport 5433 -m comment --comment out "
         "-j ACCEPT");
    EXPECT_TRUE(connects(lan_, kClient, 5432, 5433));
    EXPECT_EQ(o.ReconcileAll(Context::Background(), cfg), 0);
    EXPECT_EQ(rawRules(), raw);
    EXPECT_FALSE(connects(lan_, kClient, 5432, 5433));

    // Docker moves its jumps to the top when a network is made or the Engine starts. In FORWARD
    // that puts the daemon's rules out of reach until the next pass; DOCKER-USER stays first.
    host(ipt + "-D FORWARD -j DOCKER-ISOLATION-STAGE-1 && " + ipt +
         "-I FORWARD -j DOCKER-ISOLATION-STAGE-1 && " + ipt + "-D FORWARD -j DOCKER-USER && " +
         ipt + "-I FORWARD -j DOCKER-USER");
    EXPECT_EQ(connects(client_, kServer, 5432), GetParam().chain == "DOCKER-USER");
    EXPECT_EQ(o.ReconcileAll(Context::Background(), cfg), 0);
    EXPECT_TRUE(connects(client_, kServer, 5432));
    EXPECT_FALSE(connects(server_, kClient, 5432));

    // The forwarding rules alone do not let it through: the raw accepts do.
    host(ipt + "-t raw -D PREROUTING 5 && " + ipt + "-t raw -D PREROUTING 5");
    EXPECT_FALSE(connects(client_, kServer, 5432));
  }
}

// With own chains, an operator's DROP at the top of the forwarding chain stays above the jump to
// the daemon's chain and goes on dropping the policy's connection; once the operator takes it
// out, the connection flows, and nothing else does.
TEST_P(RawTrafficTest, AnOperatorsDropAboveDockersRulesStillDropsWithOwnChains) {
  dockerRules();
  const std::string ipt = GetParam().host + " -w ";
  const std::string& c = GetParam().chain;
  host(ipt + "-I " + c + " 1 -s " + kClient + " -d " + kServer + " -p tcp --dport 5432 -j DROP");
  const std::vector<std::string> dockers = chainRules("filter", c);
  auto mgr = iptables::NewManager(false);
  ASSERT_EQ(mgr->Binary(), GetParam().host);
  auto cfg = onePolicy();
  Orchestrator o(engine_, *mgr, cfg, Orchestrator::RuleApply::kOwnChains);
  EXPECT_EQ(o.ReconcileAll(Context::Background(), cfg), 0);
  std::vector<std::string> want = dockers;
  want.insert(want.begin() + 1, "-A " + c + " -j CORVANE-FORWARD");
  EXPECT_EQ(chainRules("filter", c), want);
  EXPECT_EQ(want[0],
            "-A " + c + " -s 10.71.1.2/32 -d 10.71.2.2/32 -p tcp -m tcp --dport 5432 -j DROP");
  EXPECT_EQ(chainRules("filter", "CORVANE-FORWARD"),
            (std::vector<std::string>{
                "-A CORVANE-FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT",
                "-A CORVANE-FORWARD -s 10.71.1.2/32 -d 10.71.2.2/32 -p tcp -m tcp --dport 5432 "
                "-m comment --comment db -j ACCEPT"}));
  EXPECT_FALSE(connects(client_, kServer, 5432)) << "the operator's DROP was passed over";

  host(ipt + "-D " + c + " 1");
  EXPECT_TRUE(connects(client_, kServer, 5432));
  EXPECT_FALSE(connects(client_, kServer, 5433));
  EXPECT_FALSE(connects(server_, kClient, 5432));
}

INSTANTIATE_TEST_SUITE_P(Flavours, RawTrafficTest, ::testing::ValuesIn(kFlavours),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::firewall
