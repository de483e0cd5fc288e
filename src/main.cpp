#include <cstdlib>
#include <string>
#include <vector>

#include "cli/args.h"
#include "daemon/daemon.h"

// Ends the process at once with the daemon's status: the watcher's worker may still be running
// a pass, which must not meet the teardown of static objects.
int main(int argc, char** argv) {
  corvane::cli::Command command =
      corvane::cli::ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (command.action != corvane::cli::Command::Action::kRun) {
    std::_Exit(corvane::cli::Execute(command));
  }
  std::_Exit(corvane::daemon::Run());
}
