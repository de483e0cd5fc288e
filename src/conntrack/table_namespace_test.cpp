// The real conntrack program against real connections, inside a network namespace that the
// test makes: each case opens the same set of connections between addresses of the loopback
// device (one through a DNAT rule), ends one flow's, and compares what stays tracked.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.h"
#include "conntrack/conntrack.h"
#include "iptables/flavours_test.h"

namespace corvane::conntrack {
namespace {

constexpr const char* kConntrack = "/usr/sbin/conntrack";

// The original direction of each connection the test opens: "PROTO SOURCE>DESTINATION:PORT".
const std::vector<std::string> kConnections = {
    "tcp 10.77.1.2>10.77.2.3:80",   "tcp 10.77.1.5>10.77.2.3:80",
    "tcp 10.77.1.2>10.77.2.4:80",   "tcp 10.77.1.2>10.77.2.3:8080",
    "udp 10.77.1.2>10.77.2.3:80",   "tcp 10.77.1.2>10.77.9.9:7003",  // DNAT to 10.77.2.3:7003
    "tcp 10.77.1.2>10.77.2.3:7003",  // the DNAT target, reached directly
};

class ConnectionTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    iptables::testing::EnterForFlavour(netns_, iptables::testing::kFlavours[0],
                                       {"/usr/sbin/ip", kConntrack});
    if (IsSkipped() || HasFatalFailure()) return;
    std::string setup = "ip link set lo up";
    for (const char* a : {"10.77.1.2", "10.77.1.5", "10.77.2.3", "10.77.2.4", "10.77.9.9"}) {
      setup += std::string(" && ip addr add ") + a + "/32 dev lo";
    }
    // The DNAT rule also makes the namespace track connections at all.
    setup +=
        " && iptables -w -t nat -A OUTPUT -d 10.77.9.9 -p tcp --dport 7003 -j DNAT --to "
        "10.77.2.3:7003";
    ProcessResult r = runner_.Run({"sh", "-c", setup}, Capture::kStdoutAndStderr);
    ASSERT_TRUE(r.ok()) << r.output;
    for (int port : {80, 8080, 7003}) {
      for (const char* a : {"10.77.2.3", "10.77.2.4"}) {
        int s = listenOn(a, port);
        ASSERT_GE(s, 0) << a << ":" << port;
        fds_.push_back(s);
      }
    }
  }
  void TearDown() override {
    closeAll(fds_);
    EXPECT_TRUE(netns_.Leave());
  }

  static sockaddr_in addressOf(const std::string& ip, int port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
  }
  // A listener that never accepts: its queue holds every connection of the cases, which it
  // must not refuse.
  static int listenOn(const std::string& ip, int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = addressOf(ip, port);
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(s, 64) != 0) {
      if (s >= 0) ::close(s);
      return -1;
    }
    return s;
  }
  static void closeAll(std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }

  // Opens every connection of kConnections; their sockets land in `open`.
  void openConnections(std::vector<int>& open) {
    for (const std::string& c : kConnections) {
      std::istringstream in(c);
      std::string proto, ends;
      in >> proto >> ends;
      std::string source = ends.substr(0, ends.find('>'));
      std::string destination =
          ends.substr(ends.find('>') + 1, ends.find(':') - ends.find('>') - 1);
      int port = std::stoi(ends.substr(ends.find(':') + 1));
      bool tcp = proto == "tcp";
      int s = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
      ASSERT_GE(s, 0);
      open.push_back(s);
      sockaddr_in from = addressOf(source, 0);
      sockaddr_in to = addressOf(destination, port);
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << c;
      if (tcp) {
        ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << c;
      } else {
        ASSERT_EQ(::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1) << c;
      }
    }
  }

  // Which of kConnections are tracked.
  std::set<std::string> tracked() {
    ProcessResult r = runner_.Run({kConntrack, "-L"}, Capture::kStdoutDropStderr);
    EXPECT_TRUE(r.ok()) << r.output;
    std::set<std::string> out;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
      auto field = [&line](const std::string& key) {
        size_t at = line.find(" " + key + "=");
        if (at == std::string::npos) return std::string();
        at += key.size() + 2;
        return line.substr(at, line.find(' ', at) - at);
      };
      std::string proto = line.substr(0, line.find(' '));
      std::string src = field("src");
      std::string tuple = proto + " " + src + ">" + field("dst") + ":" + field("dport");
      // Packets of the connections an earlier case closed may come after its flush as new ones.
      if (std::count(kConnections.begin(), kConnections.end(), tuple)) out.insert(tuple);
    }
    return out;
  }

  iptables::testing::PrivateNetns netns_;
  SystemProcessRunner runner_;
  std::vector<int> fds_;
};

TEST_F(ConnectionTableTest, EndsExactlyTheFlowsConnections) {
  const int64_t self = ::getpid();  // nsenter into the namespace the test thread is in
  struct Case {
    const char* name;
    Flow flow;
    std::vector<std::string> ended;
  };
  const Case cases[] = {
      {"one address to another",
       {0, "tcp", "10.77.1.2", "10.77.2.3", "80", "", "", "a"},
       {"tcp 10.77.1.2>10.77.2.3:80"}},
      {"a block source",
       {0, "tcp", "10.77.1.0/24", "10.77.2.3", "80", "", "", "b"},
       {"tcp 10.77.1.2>10.77.2.3:80", "tcp 10.77.1.5>10.77.2.3:80"}},
      {"no destination",
       {0, "tcp", "10.77.1.2", "", "80", "", "", "c"},
       {"tcp 10.77.1.2>10.77.2.3:80", "tcp 10.77.1.2>10.77.2.4:80"}},
      {"udp",
       {0, "udp", "10.77.1.2", "10.77.2.3", "80", "", "", "d"},
       {"udp 10.77.1.2>10.77.2.3:80"}},
      {"dnat, through nsenter",
       {self, "tcp", "", "", "7003", "10.77.2.3", "7003", "e"},
       {"tcp 10.77.1.2>10.77.9.9:7003"}},
      {"no connection of the flow is open",
       {0, "tcp", "10.77.1.2", "10.77.2.3", "443", "", "", "f"},
       {}},
  };
  ConntrackProgram table(runner_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(runner_.Run({kConntrack, "-F"}, Capture::kStdoutAndStderr).ok());
    std::vector<int> open;
    openConnections(open);
    if (HasFatalFailure()) return;
    std::set<std::string> before = tracked();
    ASSERT_EQ(before, std::set<std::string>(kConnections.begin(), kConnections.end()));
    Result<int> ended = table.End(c.flow);
    ASSERT_TRUE(ended.ok()) << ended.error().text();
    EXPECT_EQ(ended.value(), static_cast<int>(c.ended.size()));
    std::set<std::string> want = before;
    for (const std::string& e : c.ended) want.erase(e);
    EXPECT_EQ(tracked(), want);
    closeAll(open);
  }
}

}  // namespace
}  // namespace corvane::conntrack
