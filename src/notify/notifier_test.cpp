// The real notifier against a real notify socket (an AF_UNIX datagram socket that the test binds
// and reads, as the service manager would), and the status text.

#include "notify/notifier.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace corvane::notify {
namespace {

using namespace std::chrono_literals;

// A bound datagram socket named by NOTIFY_SOCKET while the object lives.
class NotifySocket {
 public:
  // `abstract`: a name in the abstract namespace ("@..."), else a path in a temporary folder.
  explicit NotifySocket(bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t len;
    if (abstract) {
      name_ = "@corvane-notify-test-" + std::to_string(::getpid());
      std::memcpy(addr.sun_path + 1, name_.c_str() + 1, name_.size() - 1);
      len = offsetof(sockaddr_un, sun_path) + name_.size();
    } else {
      char tmpl[] = "/tmp/corvane-notify.XXXXXX";
      dir_ = ::mkdtemp(tmpl);
      name_ = dir_ + "/notify";
      std::strcpy(addr.sun_path, name_.c_str());
      len = sizeof addr;
    }
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    timeval tv{5, 0};  // a message that never comes fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setenv("NOTIFY_SOCKET", name_.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool bound() const { return bound_; }

  // The next datagram, or "" when none came.
  std::string Receive() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : "";
  }

  // True when a datagram is waiting.
  bool Pending() {
    char c;
    return ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::string dir_;
  std::string name_;
};

TEST(SystemdNotifierTest, SendsEachStateToTheSocket) {
  for (bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract socket" : "socket path");
    NotifySocket sock(abstract);
    ASSERT_TRUE(sock.bound());
    SystemdNotifier n;
    ASSERT_TRUE(n.Ready());
    EXPECT_EQ(sock.Receive(), "READY=1");
    ASSERT_TRUE(n.SetStatus("last pass ended 2026-12-20 14:03:07 UTC, took 1.2s, 0 failed steps"));
    EXPECT_EQ(sock.Receive(),
              "STATUS=last pass ended 2026-12-20 14:03:07 UTC, took 1.2s, 0 failed steps");
    ASSERT_TRUE(n.SetStatus("two\nlines"));
    EXPECT_EQ(sock.Receive(), "STATUS=two lines");
    ASSERT_TRUE(n.ExtendTimeout(std::chrono::seconds(90)));
    EXPECT_EQ(sock.Receive(), "EXTEND_TIMEOUT_USEC=90000000");
    ASSERT_TRUE(n.Stopping());
    EXPECT_EQ(sock.Receive(), "STOPPING=1");
    EXPECT_FALSE(sock.Pending());
  }
}

TEST(SystemdNotifierTest, DoesNothingWithoutNotifySocket) {
  ::unsetenv("NOTIFY_SOCKET");
  SystemdNotifier n;
  EXPECT_TRUE(n.Ready());
  EXPECT_TRUE(n.SetStatus("x"));
  EXPECT_TRUE(n.ExtendTimeout(std::chrono::seconds(1)));
  EXPECT_TRUE(n.Stopping());
}

TEST(SystemdNotifierTest, ASocketThatIsGoneIsAnError) {
  ::setenv("NOTIFY_SOCKET", "/nonexistent/corvane/notify", 1);
  SystemdNotifier n;
  Status s = n.Ready();
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "failed to notify the service manager (READY=1): No such file or directory");
}

TEST(FormatPassStatusTest, Texts) {
  // 2026-12-20 14:03:07 UTC
  const auto ended = std::chrono::system_clock::time_point(std::chrono::seconds(1797775387));
  struct Case {
    const char* name;
    Duration took;
    int failed;
    const char* want;
  } cases[] = {
      {"none failed", 1200ms, 0,
       "last pass ended 2026-12-20 14:03:07 UTC, took 1.2s, 0 failed steps"},
      {"one failed", 250ms, 1,
       "last pass ended 2026-12-20 14:03:07 UTC, took 250ms, 1 failed step"},
      {"minutes", 90s, 3, "last pass ended 2026-12-20 14:03:07 UTC, took 1m30s, 3 failed steps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatPassStatus(ended + 400ms, c.took, c.failed), c.want);
  }
}

}  // namespace
}  // namespace corvane::notify
