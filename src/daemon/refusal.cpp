/*
 * Words one load failure for two readers: the ERROR lines add the path and the remedies, while the
 * status text has only the reason and the last pass's text.
 */
#include "daemon/refusal.h"

#include <fmt/format.h>

namespace corvane::daemon {

std::string StartRefusal(const std::string& path, const Error& why) {
  return fmt::format(
      "ERROR {} does not load, so the daemon does not start: {}; create the file or correct it, "
      "or set NETWORKS_CONFIG_PATH to its path (with systemd: in /etc/default/corvane-firewall)",
      path, why);
}

// Unlike the text at start, this one asks for a restart after NETWORKS_CONFIG_PATH changes,
// because a running process keeps the environment it was started with.
std::string ReloadRefusal(const std::string& path, const Error& why) {
  return fmt::format(
      "ERROR {} refused, the last good file stays in force: {}; correct the file, or create it, "
      "or set NETWORKS_CONFIG_PATH to its path and restart",
      path, why);
}

std::string RefusedStatus(const Error& why, const std::string& lastPass) {
  return fmt::format("file refused, the last good one stays in force: {}; {}", why, lastPass);
}

}  // namespace corvane::daemon
