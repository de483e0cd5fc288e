/*
 * Removes the daemon's rules in two rounds over one orchestrator: the first does the work and
 * collects what to report, the second repeats it to find what is still there. Loading the file and
 * making the Docker client come first, so a failure of either ends the run before any removal.
 */
#include "cli/remove_rules.h"

#include <cstdio>
#include <string>
#include <vector>

#include "common/context.h"
#include "config/config.h"
#include "docker/client.h"
#include "firewall/firewall.h"
#include "iptables/iptables.h"

namespace corvane::cli {

int RunRemoveRules(const std::string& path) {
  Result<config::ConfigPtr> cfg = config::Load(path);
  if (!cfg.ok()) {
    std::fprintf(stderr, "corvane-firewall: %s\n", cfg.error().text().c_str());
    return 1;
  }
  Result<std::unique_ptr<docker::Client>> client = docker::Client::NewClient();
  if (!client.ok()) {
    std::fprintf(stderr, "corvane-firewall: %s\n", client.error().text().c_str());
    return 1;
  }
  std::unique_ptr<iptables::Manager> mgr = iptables::NewManager(false);
  firewall::Orchestrator o(*client.value(), *mgr, cfg.value());
  std::vector<std::string> removed, left;
  int failed = o.RemoveRules(Context::Background(), cfg.value(), removed, &left);
  for (const std::string& line : removed) std::fprintf(stdout, "removed %s\n", line.c_str());
  for (const std::string& line : left) std::fprintf(stdout, "left %s\n", line.c_str());
  // A second round finds nothing when all is gone.
  std::vector<std::string> still;
  // Failures of both rounds add up, so a failed step in the first gives status 1 even when the
  // second finds nothing.
  failed += o.RemoveRules(Context::Background(), cfg.value(), still);
  for (const std::string& line : still)
    std::fprintf(stdout, "still there, removed %s\n", line.c_str());
  // Left lines do not change the status: 3 removed and 2 left still gives 0, and the summary
  // mentions the 2.
  if (failed == 0 && still.empty()) {
    std::fprintf(stdout, "%s\n", RemovalSummary(removed.size(), left.size()).c_str());
    return 0;
  }
  return 1;
}

std::string RemovalSummary(size_t removed, size_t left) {
  if (left == 0) return std::to_string(removed) + " removed; nothing of ours is left";
  return std::to_string(removed) + " removed; left " + std::to_string(left) +
         " that may be ours: it cannot tell them from yours (the left lines above)";
}

}  // namespace corvane::cli
