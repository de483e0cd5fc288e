#pragma once

#include "common/signal_name.h"  // SignalName, for the shutdown line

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

}  // namespace corvane::daemon
