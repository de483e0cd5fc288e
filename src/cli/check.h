#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace corvane::cli {

// The exit statuses of --check.
inline constexpr int kCheckUsable = 0;       // the file loads; every entry and policy is usable
inline constexpr int kCheckDoesNotLoad = 1;  // the load error on standard error
inline constexpr int kCheckProblems = 3;     // it loads, with problems that cost entries

// What the check found: the text, and how many of its lines name a problem.
struct Check {
  std::string text;
  int problems = 0;
};

// What one pass over `cfg` would do, as text: the key report's `keyNotes`, each network, each
// fixed address and, for each policy in file order, every value that the pass refuses, then the
// iptables command it becomes (its words quoted as an iptables-restore line quotes them) or why
// it becomes none, and a closing count. Nothing is asked of Docker or iptables, so the iptables
// program and the forwarding chain appear as the names IPTABLES and CHAIN, explained at the top.
// Resolving a name that matches nothing logs the resolver's line, as a pass would. With
// `ownChains`, the rules show in the daemon's own chains, as IPTABLES_OWN_CHAINS places them.
Check DescribePass(const std::string& path, const config::ConfigPtr& cfg,
                   const std::vector<std::string>& keyNotes, bool ownChains = false);

// Loads the file at `path` and prints DescribePass (own chains as IPTABLES_OWN_CHAINS says) to
// standard output: kCheckUsable or
// kCheckProblems. A file that does not load: its error on standard error, kCheckDoesNotLoad.
int RunCheck(const std::string& path);

// Only whether the file at `path` loads, as the daemon would load it: "PATH: loads" on standard
// output and kCheckUsable, or its error on standard error and kCheckDoesNotLoad. What
// `systemctl reload` runs, so that it fails when the daemon refuses the file.
int RunCheckLoad(const std::string& path);

}  // namespace corvane::cli
