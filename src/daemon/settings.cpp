#include "daemon/settings.h"

#include <cstdlib>
#include <optional>

#include "common/log.h"
#include "docker/endpoint.h"

namespace corvane::daemon {
namespace {

// The variable's value; empty when unset.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A period in the seconds syntax: the value with "s" appended, read as a duration; nothing when
// it does not read or is shorter than `shortest`.
std::optional<Duration> secondsAtLeast(const std::string& value, Duration shortest) {
  Result<Duration> period = ParseDuration(value + "s");
  if (period.ok() && period.value() >= shortest) return period.value();
  return std::nullopt;
}

// True only for the variable exactly "1" or "true".
bool switchedOn(const char* name) {
  std::string value = env(name);
  return value == "1" || value == "true";
}

}  // namespace

std::string getConfigPath() {
  std::string path = env("NETWORKS_CONFIG_PATH");
  return path.empty() ? kDefaultConfigPath : path;
}

Duration getWatchPeriod() {
  std::string value = env("WATCH_PERIOD_SECONDS");
  if (value.empty()) return defaultWatchPeriod;
  if (std::optional<Duration> period = secondsAtLeast(value, kShortestWatchPeriod)) return *period;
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
  if (std::optional<Duration> period = secondsAtLeast(value, kShortestResyncPeriod)) return *period;
  Logf("MAIN: invalid RESYNC_PERIOD_SECONDS={}, periodic resync stays off", value);
  return Duration::zero();
}

Duration getPassDeadline() {
  std::string value = env("PASS_DEADLINE_SECONDS");
  if (value.empty()) return kDefaultPassDeadline;
  if (std::optional<Duration> limit = secondsAtLeast(value, kShortestPassDeadline)) return *limit;
  Logf("MAIN: invalid PASS_DEADLINE_SECONDS={}, using default {}", value,
       FormatDuration(kDefaultPassDeadline));
  return kDefaultPassDeadline;
}

bool getDebug() { return switchedOn("DEBUG"); }

bool getIptablesBatch() { return switchedOn("IPTABLES_BATCH"); }

bool getIptablesOwnChains() { return switchedOn("IPTABLES_OWN_CHAINS"); }

std::optional<std::string> dockerTransportWarning() {
  std::string host = env("DOCKER_HOST");
  if (host.empty() || !env("DOCKER_CERT_PATH").empty()) return std::nullopt;
  Result<docker::Endpoint> endpoint = docker::ParseEndpoint(host);
  if (!endpoint.ok() || endpoint.value().unixSocket()) return std::nullopt;
  return fmt::format(
      "MAIN: WARNING DOCKER_HOST={} is reached without TLS (DOCKER_CERT_PATH is unset): the "
      "Engine's answers, which decide where rules go, travel unauthenticated",
      host);
}

}  // namespace corvane::daemon
