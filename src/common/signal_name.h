#pragma once

#include <string>

namespace corvane {

// A signal's lower-case name as Go's os/signal prints it: "interrupt" for SIGINT, "terminated"
// for SIGTERM, "killed" for SIGKILL; "signal N" for a number without a name.
std::string SignalName(int sig);

}  // namespace corvane
