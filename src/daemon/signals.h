#pragma once

#include <string>

namespace corvane::daemon {

// Takes over SIGINT and SIGTERM for the rest of the process: from construction on, either
// signal, on whichever thread it lands, only wakes Wait(). Later signals are absorbed. Until
// then both keep their default action. One per process.
class SignalWaiter {
 public:
  SignalWaiter();
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  // Blocks until the first SIGINT or SIGTERM; returns its number.
  int Wait();
};

// "interrupt" for SIGINT, "terminated" for SIGTERM.
std::string SignalName(int signal);

}  // namespace corvane::daemon
