#pragma once

#include <string>

#include "common/error.h"

namespace corvane::daemon {

// What the operator reads at err when the file does not load, after the daemon's own line
// for it (which the journal keeps at info). Each names the file and what to do.

// At start, when the process ends: "ERROR PATH does not load, so the daemon does not start: ...".
std::string StartRefusal(const std::string& path, const Error& why);
// After start, when the last good file stays in force: "ERROR PATH refused, ...".
std::string ReloadRefusal(const std::string& path, const Error& why);
// The service's status while the latest load was refused, in front of the last pass's status.
std::string RefusedStatus(const Error& why, const std::string& lastPass);

}  // namespace corvane::daemon
