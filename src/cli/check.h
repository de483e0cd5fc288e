#pragma once

#include <string>

#include "config/config.h"

namespace corvane::cli {

// What one pass over `cfg` would do, as text: each network, each fixed address and, for each
// policy in file order, the iptables command it becomes (the words that the debug trace shows)
// or why it becomes none. Nothing is asked of Docker or iptables, so the iptables program and
// the forwarding chain appear as the names IPTABLES and CHAIN, explained at the top. Resolving a
// name that matches nothing logs the resolver's line, as a pass would.
std::string DescribePass(const std::string& path, const config::ConfigPtr& cfg);

// Loads the file at `path` and prints DescribePass to standard output: 0. A file that does not
// load: its error on standard error, 1.
int RunCheck(const std::string& path);

}  // namespace corvane::cli
