#pragma once

// The two iptables flavours that tests run for real inside network namespaces of their own, and
// the processes that stand in for containers there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>

namespace corvane::iptables::testing {

struct Flavour {
  const char* name;
  std::string host;   // the host program the Manager must choose
  std::string ns;     // its twin inside a namespace
  std::string chain;  // the forwarding chain the daemon uses with it
};

inline void PrintTo(const Flavour& f, std::ostream* os) { *os << f.name; }

inline const Flavour kFlavours[] = {
    {"nft", "/usr/sbin/iptables", "/sbin/iptables", "FORWARD"},
    {"legacy", "/usr/sbin/iptables-legacy", "/sbin/iptables-legacy", "DOCKER-USER"},
};

// The inode of a namespace file, which tells namespaces apart; 0 when it cannot be read.
inline ino_t NetnsInode(const char* path) {
  struct stat st = {};
  if (::stat(path, &st) != 0) return 0;
  return st.st_ino;
}

// Moves the calling thread into a network namespace of its own, and back again, so that nothing
// a test does to the packet filter reaches the namespace it started in.
class PrivateNetns {
 public:
  PrivateNetns() = default;
  PrivateNetns(const PrivateNetns&) = delete;
  PrivateNetns& operator=(const PrivateNetns&) = delete;
  ~PrivateNetns() { Leave(); }

  enum class Entered { kYes, kNoHandle, kRefused };
  // kNoHandle: the thread's own namespace cannot be held, so there is no way back (a fault);
  // kRefused: no new namespace may be made here (a reason to skip). `why` says which call failed.
  Entered Enter(std::string& why) {
    own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own_ < 0) {
      why = std::string("open of the own namespace: ") + std::strerror(errno);
      return Entered::kNoHandle;
    }
    ownInode_ = NetnsInode("/proc/thread-self/ns/net");
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return Entered::kRefused;
    }
    return Entered::kYes;
  }

  // The thread is in a namespace other than the one it started in.
  bool Inside() const {
    ino_t now = NetnsInode("/proc/thread-self/ns/net");
    return now != 0 && now != ownInode_;
  }

  // The inode of the namespace the thread started in (0 before Enter).
  ino_t OwnInode() const { return ownInode_; }

  // Back to the namespace it started in; false when that failed (the thread stays outside).
  bool Leave() {
    if (own_ < 0) return true;
    bool back = ::setns(own_, CLONE_NEWNET) == 0;
    ::close(own_);
    own_ = -1;
    return back;
  }

 private:
  int own_ = -1;
  ino_t ownInode_ = 0;
};

// The set-up of a test that runs `flavour` for real: it skips where it cannot run (not root, a
// program missing, no new namespace allowed), fails where it could not come back, and otherwise
// leaves the thread in a namespace of its own. GoogleTest's skip and failure end this function
// only, so the caller returns when IsSkipped() or HasFatalFailure().
inline void EnterForFlavour(PrivateNetns& netns, const Flavour& flavour,
                            std::initializer_list<std::string> alsoNeeded = {}) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  for (const std::string& p : {flavour.host, flavour.ns}) {
    if (::access(p.c_str(), X_OK) != 0) GTEST_SKIP() << p << " is not installed";
  }
  for (const std::string& p : alsoNeeded) {
    if (::access(p.c_str(), X_OK) != 0) GTEST_SKIP() << p << " is not installed";
  }
  std::string why;
  switch (netns.Enter(why)) {
    case PrivateNetns::Entered::kYes:
      break;
    case PrivateNetns::Entered::kNoHandle:
      FAIL() << why;
    case PrivateNetns::Entered::kRefused:
      GTEST_SKIP() << why;
  }
  ASSERT_TRUE(netns.Inside());
}

// A child in a network namespace of its own, standing in for a container's main process; it
// dies with the test process, and the caller kills it at the end. 0 when it could not be made.
inline pid_t StartNamespaceProcess() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return 0;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    char ok = ::unshare(CLONE_NEWNET) == 0 ? '1' : '0';
    if (::write(ready[1], &ok, 1) != 1 || ok != '1') ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = '0';
  ssize_t n = ::read(ready[0], &ok, 1);
  ::close(ready[0]);
  if (pid > 0 && (n != 1 || ok != '1')) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (pid <= 0 || n != 1 || ok != '1') return 0;
  return pid;
}

}  // namespace corvane::iptables::testing
