/*
 * Reads the process environment, turning an unset variable into "".
 */
#include "docker/env.h"

#include <cstdlib>

namespace corvane::docker {

std::string ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace corvane::docker
