#pragma once

#include "common/signal_name.h"  // SignalName, for the shutdown line

namespace corvane::daemon {

// Takes over signals for the rest of the process: SIGHUP from construction on, SIGINT and SIGTERM
// from TakeOverStopSignals() on (until then both keep their default action, so that they end
// start-up at once). A signal taken over, on whichever thread it lands, only wakes Wait(); signals
// that come faster than Wait() takes them are absorbed. One per process.
class SignalWaiter {
 public:
  SignalWaiter();
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  void TakeOverStopSignals();

  // Blocks until the next signal taken over; returns its number.
  int Wait();
};

}  // namespace corvane::daemon
