#pragma once

namespace corvane::daemon {

// The process: reads its settings from the environment, makes the long-lived objects, runs the
// first pass, watches the file and waits for SIGINT or SIGTERM. Returns the exit status.
int Run();

}  // namespace corvane::daemon
