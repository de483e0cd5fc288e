#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
  return posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

int wireStreams(posix_spawn_file_actions_t& actions, int pipeWrite, Capture capture) {
  if (int err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0))
    return err;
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

std::string readAll(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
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

ProcessResult SystemProcessRunner::Run(const std::vector<std::string>& argv, Capture capture) {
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

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  {
    SpawnSetup setup;
    int err = resetSignals(setup.attr);
    if (err == 0) err = wireStreams(setup.actions, writeEnd.get(), capture);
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

  // Read to the end first: a child that fills the pipe would otherwise never exit.
  result.output = readAll(readEnd.get());
  readEnd.reset();

  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) {
      result.failure = Errorf("wait: {}", ErrnoText(errno, FirstLetter::kLower));
      return result;
    }
  }
  describeEnd(status, result);
  return result;
}

}  // namespace corvane
