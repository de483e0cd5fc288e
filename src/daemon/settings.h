#pragma once

#include <string>

#include "common/duration.h"

namespace corvane::daemon {

inline constexpr const char* kDefaultConfigPath = "/etc/user/config/networks.json";
inline constexpr Duration defaultWatchPeriod = std::chrono::seconds(30);

// NETWORKS_CONFIG_PATH, or the default path when unset or empty.
std::string getConfigPath();

// WATCH_PERIOD_SECONDS with "s" appended, read as a duration; 30s when unset or empty. A value
// that does not read, or reads as zero or less, logs the invalid-value line and gives 30s: the
// watcher needs a positive period.
Duration getWatchPeriod();

// True only for DEBUG exactly "1" or "true".
bool getDebug();

// WATCH_DOCKER_EVENTS: on unless exactly "0" or "false".
bool getWatchDockerEvents();

// RESYNC_PERIOD_SECONDS in the syntax of WATCH_PERIOD_SECONDS; zero (no periodic pass) when
// unset or empty. A value that does not read, or reads as zero or less, logs the invalid-value
// line and leaves the resync off.
Duration getResyncPeriod();

// True only for IPTABLES_BATCH exactly "1" or "true".
bool getIptablesBatch();

}  // namespace corvane::daemon
