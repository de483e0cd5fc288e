#include "daemon/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace corvane::daemon {
namespace {

// The self-pipe: the handler writes the signal number, Wait() reads it. Set once, before the
// handlers are installed, and never closed.
int wakeRead = -1;
int wakeWrite = -1;

void onSignal(int signal) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signal);
  // Non-blocking: when the pipe is full the signal is simply dropped.
  [[maybe_unused]] ssize_t n = ::write(wakeWrite, &b, 1);
  errno = saved;
}

void install(int signal, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(signal, &sa, nullptr);
}

}  // namespace

SignalWaiter::SignalWaiter() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  wakeRead = fds[0];
  wakeWrite = fds[1];
  // Wait() blocks on the read end.
  ::fcntl(wakeRead, F_SETFL, ::fcntl(wakeRead, F_GETFL) & ~O_NONBLOCK);
  install(SIGHUP, onSignal);
}

void SignalWaiter::TakeOverStopSignals() {
  install(SIGINT, onSignal);
  install(SIGTERM, onSignal);
}

int SignalWaiter::Wait() {
  unsigned char b = 0;
  for (;;) {
    // Wait in poll, which a handler always interrupts (SA_RESTART restarts read): under
    // ThreadSanitizer a handler runs only once the call it interrupted has returned.
    pollfd p{wakeRead, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno != EINTR) std::abort();
      continue;
    }
    ssize_t n = ::read(wakeRead, &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno != EINTR) std::abort();
  }
}

}  // namespace corvane::daemon
