#pragma once

namespace corvane::cli {

// What --help prints before the usage line: what the daemon does, what starts a pass, the
// signals, the options, every setting and the exit statuses. The manual page
// corvane-firewall(8) says the same at length.
const char* HelpText();

}  // namespace corvane::cli
