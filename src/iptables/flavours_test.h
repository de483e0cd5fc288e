#pragma once

// The two iptables flavours that tests run for real inside network namespaces of their own, and
// the processes that stand in for containers there.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
