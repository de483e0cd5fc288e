/*
 * Turns environment variables into typed settings. Each getter reads its variable anew through
 * env(), which makes unset and empty the same, so both take the default silently. Periods go
 * through secondsAtLeast() and switches through ParseSwitch(); text that these reject is logged
 * and the getter falls back instead of failing. Nothing is cached, so each call parses, and may
 * log, again.
 */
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
  // std::string must not be built from a null pointer, which is what getenv gives for an unset
  // variable.
  return v ? v : "";
}

// A period in the seconds syntax: the value with "s" appended, read as a duration; nothing when
// it does not read or is shorter than `shortest`.
std::optional<Duration> secondsAtLeast(const std::string& value, Duration shortest) {
  // The suffix goes on whatever the text is: "30" is read as "30s", and "30s" as "30ss".
  Result<Duration> period = ParseDuration(value + "s");
  // The bound is inclusive: for the watch period, a value that reads as exactly 100ms is taken and
  // 99ms is not.
  if (period.ok() && period.value() >= shortest) return period.value();
  return std::nullopt;
}

// A switch: 1/0, true/false, yes/no or on/off in any case; `fallback` when unset or empty, and
// also, with a WARNING that says so, for any other value.
bool switchedOn(const char* name, bool fallback) {
  std::string value = env(name);
  // Tests whether the text was recognised, not what it says: "off" gives an optional that holds
  // false, and that false is returned even when the fallback is true.
  if (std::optional<bool> read = ParseSwitch(value)) return *read;
  if (!value.empty()) {
    Logf("MAIN: WARNING {}={} is not one of 1/0, true/false, yes/no, on/off; using {}", name, value,
         fallback);
  }
  return fallback;
}

}  // namespace

std::optional<bool> ParseSwitch(std::string_view value) {
  std::string lower;
  // Lowers ASCII letters only, so the locale plays no part: 'O' (79) becomes 'o' (111). Nothing is
  // trimmed, so "on" with a trailing space is not recognised.
  for (char c : value) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
  return std::nullopt;
}

std::string getConfigPath() {
  std::string path = env("NETWORKS_CONFIG_PATH");
  return path.empty() ? kDefaultConfigPath : path;
}

Duration getWatchPeriod() {
  std::string value = env("WATCH_PERIOD_SECONDS");
  if (value.empty()) return defaultWatchPeriod;
  if (std::optional<Duration> period = secondsAtLeast(value, kShortestWatchPeriod)) return *period;
  LogWarningf("MAIN: invalid WATCH_PERIOD_SECONDS={}, using default {}", value,
              FormatDuration(defaultWatchPeriod));
  return defaultWatchPeriod;
}

bool getWatchDockerEvents() { return switchedOn("WATCH_DOCKER_EVENTS", true); }

Duration getResyncPeriod() {
  std::string value = env("RESYNC_PERIOD_SECONDS");
  // Zero can stand for "off" without ambiguity, because secondsAtLeast() rejects anything under
  // kShortestResyncPeriod, which is 1s.
  if (value.empty()) return Duration::zero();
  if (std::optional<Duration> period = secondsAtLeast(value, kShortestResyncPeriod)) return *period;
  LogWarningf("MAIN: invalid RESYNC_PERIOD_SECONDS={}, periodic resync stays off", value);
  return Duration::zero();
}

Duration getPassDeadline() {
  std::string value = env("PASS_DEADLINE_SECONDS");
  if (value.empty()) return kDefaultPassDeadline;
  if (std::optional<Duration> limit = secondsAtLeast(value, kShortestPassDeadline)) return *limit;
  LogWarningf("MAIN: invalid PASS_DEADLINE_SECONDS={}, using default {}", value,
              FormatDuration(kDefaultPassDeadline));
  return kDefaultPassDeadline;
}
bool getDebug() { return switchedOn("DEBUG", false); }

bool getIptablesBatch() { return switchedOn("IPTABLES_BATCH", false); }

bool getIptablesOwnChains() { return switchedOn("IPTABLES_OWN_CHAINS", false); }

std::optional<std::string> dockerTransportWarning() {
  std::string host = env("DOCKER_HOST");
  // An unset DOCKER_HOST draws no warning, and any non-empty DOCKER_CERT_PATH counts as TLS here
  // without a look at the folder.
  if (host.empty() || !env("DOCKER_CERT_PATH").empty()) return std::nullopt;
  Result<docker::Endpoint> endpoint = docker::ParseEndpoint(host);
  if (!endpoint.ok() || endpoint.value().unixSocket()) return std::nullopt;
  return fmt::format(
      "MAIN: WARNING DOCKER_HOST={} is reached without TLS (DOCKER_CERT_PATH is unset): the "
      "Engine's answers, which decide where rules go, travel unauthenticated",
      host);
}

}  // namespace corvane::daemon
