#pragma once

#include "conntrack/conntrack.h"
#include "iptables/iptables.h"

namespace corvane::daemon {

// What differs between the shipped daemon and the one its process-level tests run.
struct Options {
  // The programs the packet filter runs; the shipped daemon keeps the defaults.
  iptables::Programs programs;
  // The programs that end the connections of revoked flows.
  conntrack::Programs conntrackPrograms;
};

// The process: reads its settings from the environment, makes the long-lived objects, runs the
// first pass, watches the file and waits for SIGINT or SIGTERM. Returns the exit status; the
// caller must end the process with it at once (see main.cpp), since the watcher's worker may
// still be running a pass.
int Run(const Options& options = {});

}  // namespace corvane::daemon
