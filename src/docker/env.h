#pragma once

#include <functional>
#include <string>

namespace corvane::docker {

// Reads one environment variable: its value, or "" when it is unset.
using EnvLookup = std::function<std::string(const std::string& name)>;

// The process environment.
std::string ProcessEnv(const std::string& name);

}  // namespace corvane::docker
