#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>

#include "common/errno_text.h"
#include "common/fd.h"
#include "common/signal_name.h"

extern char** environ;

namespace corvane {
namespace {

// Moves the descriptor above the standard ones: dup2 onto its own number would keep
// close-on-exec, so the child's 0, 1 and 2 must never be one of ours.
bool moveAboveStandard(Fd& fd) {
  if (fd.get() > STDERR_FILENO) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

// Spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// What the daemon blocks or ignores must not reach the child: every signal back to its
// default action, none blocked.
int resetSignals(posix_spawnattr_t& attr) {
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (int err = posix_spawnattr_setsigdefault(&attr, &all)) return err;
  if (int err = posix_spawnattr_setsigmask(&attr, &none)) return err;
  // A process group of its own, so that a kill at the time limit or at the stop also ends what
  // the child started.
  if (int err = posix_spawnattr_setpgroup(&attr, 0)) return err;
  return posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
}

// The child reads `inputRead` (a descriptor of ours), or /dev/null when it is negative.
int wireStreams(posix_spawn_file_actions_t& actions, int inputRead, int pipeWrite,
                Capture capture) {
  if (inputRead >= 0) {
    if (int err = posix_spawn_file_actions_adddup2(&actions, inputRead, STDIN_FILENO)) return err;
  } else if (int err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                                        O_RDONLY, 0)) {
    return err;
  }
  if (int err = posix_spawn_file_actions_adddup2(&actions, pipeWrite, STDOUT_FILENO)) return err;
  switch (capture) {
    case Capture::kStdout:
      return 0;
    case Capture::kStdoutAndStderr:
      return posix_spawn_file_actions_adddup2(&actions, pipeWrite, STDERR_FILENO);
    case Capture::kStdoutDropStderr:
      return posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  return EINVAL;
}

// Go's texts for a program that could not be started: a bare name that PATH does not hold,
// or any other failure of the start with the program as given.
Error startFailure(const std::string& program, bool searched, int err) {
  if (searched && err == ENOENT) {
    return Errorf("exec: \"{}\": executable file not found in $PATH", program);
  }
  if (searched) return Errorf("exec: \"{}\": {}", program, ErrnoText(err, FirstLetter::kLower));
  return Errorf("fork/exec {}: {}", program, ErrnoText(err, FirstLetter::kLower));
}

// Kills the child once its time is up. Every wait of a run asks it how long it may wait.
class TimeLimit {
 public:
  // `passDeadline`, when earlier than the limit, cuts the child instead.
  TimeLimit(pid_t pid, Duration limit,
            std::optional<std::chrono::steady_clock::time_point> passDeadline)
      : pid_(pid) {
    if (limit > Duration::zero()) deadline_ = std::chrono::steady_clock::now() + limit;
    if (passDeadline && (!deadline_ || *passDeadline < *deadline_)) {
      deadline_ = passDeadline;
      byPassDeadline_ = true;
    }
  }

  // The poll timeout in milliseconds: -1 without a limit or once the child has been killed.
  int pollTimeout() const {
    if (!deadline_ || expired_) return -1;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60 * 60 * 1000));
  }

  // After a wait that timed out: kills the child when its time is up.
  void check() {
    if (!deadline_ || expired_ || std::chrono::steady_clock::now() < *deadline_) return;
    ::kill(-pid_, SIGKILL);
    expired_ = true;
  }

  bool expired() const { return expired_; }
  bool byPassDeadline() const { return byPassDeadline_; }

 private:
  pid_t pid_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool expired_ = false;
  bool byPassDeadline_ = false;
};

// poll(2) that gives the time limit its due: a timeout checks it and counts as no event.
int pollLimited(pollfd* fds, nfds_t n, TimeLimit& limit) {
  int r = ::poll(fds, n, limit.pollTimeout());
  if (r == 0) limit.check();
  return r;
}

// Writes `input` to `inputWrite` while reading `outputRead` to its end, so that neither side can
// block the other. The input's end is closed once it is written or cannot be.
std::string feedAndReadAll(Fd& inputWrite, int outputRead, std::string_view input,
                           TimeLimit& limit) {
  std::string out;
  char buf[16384];
  ::fcntl(inputWrite.get(), F_SETFL, ::fcntl(inputWrite.get(), F_GETFL) | O_NONBLOCK);
  if (input.empty()) inputWrite.reset();
  for (;;) {
    pollfd fds[2] = {{outputRead, POLLIN, 0}, {inputWrite.get(), POLLOUT, 0}};
    nfds_t n = inputWrite.get() >= 0 ? 2 : 1;
    int r = pollLimited(fds, n, limit);
    if (r == 0) continue;
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::send(inputWrite.get(), input.data(), input.size(), MSG_NOSIGNAL);
      if (w > 0) {
        input.remove_prefix(static_cast<size_t>(w));
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        input = {};  // the child no longer reads
      }
      if (input.empty()) inputWrite.reset();
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t r = ::read(outputRead, buf, sizeof buf);
      if (r > 0) {
        out.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        break;
      }
    }
  }
  inputWrite.reset();
  return out;
}

std::string readAll(int fd, TimeLimit& limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    int r = pollLimited(&p, 1, limit);
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    if (r < 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      break;  // nothing more can be read; the child is still waited for
    }
  }
  return out;
}

// Waits for the child to end without reaping it, so that its pid stays its own until the caller
// reaps it. A child that closed its output but runs on still meets its time limit, through a
// pidfd where the kernel has them.
int waitForEnd(pid_t pid, TimeLimit& limit) {
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    if (pidfd.valid() && limit.pollTimeout() >= 0) {
      pollfd p = {pidfd.get(), POLLIN, 0};
      if (pollLimited(&p, 1, limit) == 0) continue;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

void describeEnd(int status, ProcessResult& result) {
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
    if (*result.exitStatus != 0) result.failure = Errorf("exit status {}", *result.exitStatus);
    return;
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    result.failure = Error(std::move(text));
    return;
  }
  result.failure = Errorf("unexpected wait status {:#x}", status);
}

}  // namespace

bool SystemProcessRunner::track(int pid) {
  std::lock_guard<std::mutex> lock(mu_);
  running_.insert(pid);
  return !stopping_;
}

void SystemProcessRunner::untrack(int pid) {
  std::lock_guard<std::mutex> lock(mu_);
  running_.erase(pid);
}

void SystemProcessRunner::SetPassDeadline(std::optional<std::chrono::steady_clock::time_point> at) {
  std::lock_guard<std::mutex> lock(mu_);
  passDeadline_ = at;
}

std::optional<std::chrono::steady_clock::time_point> SystemProcessRunner::passDeadline() {
  std::lock_guard<std::mutex> lock(mu_);
  return passDeadline_;
}

bool SystemProcessRunner::stopping() {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

void SystemProcessRunner::KillAll() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  // Each pid is a child that has not been reaped, so it cannot belong to another process.
  for (int pid : running_) ::kill(-pid, SIGKILL);  // each child leads its own group
}

ProcessResult SystemProcessRunner::Run(const std::vector<std::string>& argv, Capture capture) {
  return run(argv, capture, std::nullopt);
}

ProcessResult SystemProcessRunner::RunWithInput(const std::vector<std::string>& argv,
                                                Capture capture, std::string_view input) {
  return run(argv, capture, input);
}

ProcessResult SystemProcessRunner::run(const std::vector<std::string>& argv, Capture capture,
                                       std::optional<std::string_view> input) {
  ProcessResult result;
  if (argv.empty()) {
    result.failure = Error("exec: no command");
    return result;
  }
  const std::string& program = argv[0];
  bool searched = program.find('/') == std::string::npos;

  // Both ends close on exec, so a child started by another thread meanwhile never holds our
  // write end (which would keep the read below from seeing the end).
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.failure = Errorf("pipe: {}", ErrnoText(errno, FirstLetter::kLower));
    return result;
  }
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  if (!moveAboveStandard(readEnd) || !moveAboveStandard(writeEnd)) {
    result.failure = Errorf("pipe: {}", ErrnoText(errno, FirstLetter::kLower));
    return result;
  }
  // The input goes through a socket pair: writing to a child that has stopped reading then
  // fails with EPIPE (MSG_NOSIGNAL) instead of raising SIGPIPE in the daemon.
  int sv[2] = {-1, -1};
  if (input && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    result.failure = Errorf("socketpair: {}", ErrnoText(errno, FirstLetter::kLower));
    return result;
  }
  Fd inputRead(sv[0]);
  Fd inputWrite(sv[1]);
  if (input) {
    if (!moveAboveStandard(inputRead) || !moveAboveStandard(inputWrite)) {
      result.failure = Errorf("socketpair: {}", ErrnoText(errno, FirstLetter::kLower));
      return result;
    }
    ::shutdown(inputRead.get(), SHUT_WR);
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  {
    SpawnSetup setup;
    int err = resetSignals(setup.attr);
    if (err == 0) err = wireStreams(setup.actions, inputRead.get(), writeEnd.get(), capture);
    if (err == 0) {
      err = searched ? ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr,
                                      args.data(), environ)
                     : ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr,
                                     args.data(), environ);
    }
    if (err != 0) {
      result.failure = startFailure(program, searched, err);
      return result;
    }
  }
  writeEnd.reset();
  inputRead.reset();
  if (!track(pid)) ::kill(-pid, SIGKILL);  // started while the daemon stops

  // Read to the end first: a child that fills the pipe would otherwise never exit.
  TimeLimit limit(pid, limit_, passDeadline());
  result.output = input ? feedAndReadAll(inputWrite, readEnd.get(), *input, limit)
                        : readAll(readEnd.get(), limit);
  readEnd.reset();

  int waited = waitForEnd(pid, limit);
  untrack(pid);  // before the reap, after which the pid may be another process's
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) {
      result.failure = Errorf("wait: {}", ErrnoText(waited ? waited : errno, FirstLetter::kLower));
      return result;
    }
  }
  describeEnd(status, result);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    if (limit.expired() && limit.byPassDeadline()) {
      result.failure = Error("signal: killed at the pass's deadline");
    } else if (limit.expired()) {
      result.failure = Errorf("signal: killed at the time limit of {}", FormatDuration(limit_));
    } else if (stopping()) {
      result.failure = Error("signal: killed at the daemon's stop");
    }
  }
  return result;
}

}  // namespace corvane
