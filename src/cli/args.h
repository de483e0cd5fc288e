#pragma once

#include <string>
#include <vector>

namespace corvane::cli {

// What the command line asks for.
struct Command {
  enum class Action {
    kRun,          // no argument: the daemon
    kHelp,         // -h, --help
    kVersion,      // --version
    kCheck,        // --check [FILE]
    kCheckLoad,    // --check-load [FILE]
    kRemoveRules,  // --remove-rules [FILE]
    kInvalid,      // anything else; `error` says what
  };
  Action action = Action::kRun;
  std::string
      checkPath;  // --check, --check-load or --remove-rules FILE; empty: the configured path
  std::string error;
};

// Reads the arguments after the program name.
Command ParseArgs(const std::vector<std::string>& args);

// The one-line usage, without a newline.
std::string UsageLine();

// Carries out a command other than kRun: prints to standard output (help, version, the check) or
// standard error (errors) and gives the exit status: 0, 1 for a file that does not load, 2 for
// an invalid command line, 3 for a file that loads with problems (--check); --remove-rules gives
// 0 when nothing it can tell is ours is left and 1 otherwise; --check-load gives 0 or 1 only.
int Execute(const Command& command);

}  // namespace corvane::cli
