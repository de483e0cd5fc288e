#include "daemon/settings.h"

#include <cstdlib>

#include "common/log.h"

namespace corvane::daemon {
namespace {

// The variable's value; empty when unset.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string getConfigPath() {
  std::string path = env("NETWORKS_CONFIG_PATH");
  return path.empty() ? kDefaultConfigPath : path;
}

Duration getWatchPeriod() {
  std::string value = env("WATCH_PERIOD_SECONDS");
  if (value.empty()) return defaultWatchPeriod;
  Result<Duration> period = ParseDuration(value + "s");
  if (period.ok() && period.value() > Duration::zero()) return period.value();
  Logf("MAIN: invalid WATCH_PERIOD_SECONDS={}, using default {}", value,
       FormatDuration(defaultWatchPeriod));
  return defaultWatchPeriod;
}

bool getWatchDockerEvents() {
  std::string value = env("WATCH_DOCKER_EVENTS");
  return !(value == "0" || value == "false");
}

Duration getResyncPeriod() {
  std::string value = env("RESYNC_PERIOD_SECONDS");
  if (value.empty()) return Duration::zero();
  Result<Duration> period = ParseDuration(value + "s");
  if (period.ok() && period.value() > Duration::zero()) return period.value();
  Logf("MAIN: invalid RESYNC_PERIOD_SECONDS={}, periodic resync stays off", value);
  return Duration::zero();
}

bool getDebug() {
  std::string value = env("DEBUG");
  return value == "1" || value == "true";
}

bool getIptablesBatch() {
  std::string value = env("IPTABLES_BATCH");
  return value == "1" || value == "true";
}

}  // namespace corvane::daemon
