#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/duration.h"

namespace corvane::daemon {

inline constexpr const char* kDefaultConfigPath = "/etc/user/config/networks.json";
inline constexpr Duration defaultWatchPeriod = std::chrono::seconds(30);
// The shortest periods taken: a shorter poll or resync would keep a core busy with passes.
inline constexpr Duration kShortestWatchPeriod = std::chrono::milliseconds(100);
inline constexpr Duration kShortestResyncPeriod = std::chrono::seconds(1);
// How long a pass may take: long enough for a large file, short enough that a held xtables lock
// does not hold container starts off for long.
inline constexpr Duration kDefaultPassDeadline = std::chrono::minutes(5);
inline constexpr Duration kShortestPassDeadline = std::chrono::seconds(1);

// NETWORKS_CONFIG_PATH, or the default path when unset or empty.
std::string getConfigPath();

// WATCH_PERIOD_SECONDS with "s" appended, read as a duration; 30s when unset or empty. A value
// that does not read, or reads as less than kShortestWatchPeriod, logs the invalid-value line
// (at warning priority in the journal) and gives 30s.
Duration getWatchPeriod();

// A switch's value: 1, true, yes or on is true; 0, false, no or off is false; in any case of
// letters. Nothing for any other text.
std::optional<bool> ParseSwitch(std::string_view value);

// The switches below read as ParseSwitch says; unset or empty gives the default silently, and
// any other value gives it with "MAIN: WARNING NAME=VALUE is not one of ...; using DEFAULT".

// DEBUG: off by default.
bool getDebug();

// WATCH_DOCKER_EVENTS: on by default.
bool getWatchDockerEvents();

// RESYNC_PERIOD_SECONDS in the syntax of WATCH_PERIOD_SECONDS; zero (no periodic pass) when
// unset or empty. A value that does not read, or reads as less than kShortestResyncPeriod, logs
// the invalid-value line and leaves the resync off.
Duration getResyncPeriod();

// PASS_DEADLINE_SECONDS in the syntax of WATCH_PERIOD_SECONDS; 5m when unset or empty. A value
// that does not read, or reads as less than kShortestPassDeadline, logs the invalid-value line
// and gives 5m.
Duration getPassDeadline();

// IPTABLES_BATCH: off by default.
bool getIptablesBatch();
// IPTABLES_OWN_CHAINS: on keeps the rules in chains of the daemon's own; off by default.
bool getIptablesOwnChains();

// The warning for a DOCKER_HOST that reaches the Engine over TCP without DOCKER_CERT_PATH:
// nothing authenticates its answers, which decide where rules go. Nothing for a Unix socket,
// for TLS, and for a DOCKER_HOST that does not parse (the client refuses it anyway).
std::optional<std::string> dockerTransportWarning();

}  // namespace corvane::daemon
