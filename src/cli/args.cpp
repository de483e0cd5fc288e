#include "cli/args.h"

#include <fmt/format.h>

#include <cstdio>

#include "cli/check.h"
#include "common/quote.h"
#include "daemon/settings.h"

namespace corvane::cli {
namespace {

constexpr const char* kHelp =
    R"(corvane-firewall keeps a Docker host's bridge networks, fixed container addresses
and iptables rules in line with one JSON file.

Without arguments it runs as the daemon (as root, beside the Docker Engine): one pass at start,
another each time the file changes, until SIGINT or SIGTERM.

Options:
  --check [FILE]  load FILE (default: $NETWORKS_CONFIG_PATH, or /etc/user/config/networks.json),
                  resolve every policy and print what a pass would do, naming every value
                  the pass would refuse; touches neither Docker nor iptables. Exit status 0
                  when the file loads and every entry and policy is usable, 3 when it loads
                  with problems, 1 when it does not load.
  --version       print the version
  --help          print this text

Environment: NETWORKS_CONFIG_PATH, WATCH_PERIOD_SECONDS, DEBUG, DOCKER_HOST, DOCKER_API_VERSION,
DOCKER_CERT_PATH, HTTP_PROXY, HTTPS_PROXY, NO_PROXY (see the README).
)";

Command invalid(std::string error) {
  Command c;
  c.action = Command::Action::kInvalid;
  c.error = std::move(error);
  return c;
}

}  // namespace

std::string UsageLine() { return "usage: corvane-firewall [--help | --version | --check [FILE]]"; }

Command ParseArgs(const std::vector<std::string>& args) {
  Command c;
  if (args.empty()) return c;
  const std::string& first = args[0];
  if (first == "--help" || first == "--version") {
    if (args.size() > 1) return invalid(fmt::format("unexpected argument {}", Quote(args[1])));
    c.action = first == "--help" ? Command::Action::kHelp : Command::Action::kVersion;
    return c;
  }
  if (first == "--check") {
    if (args.size() > 2) return invalid(fmt::format("unexpected argument {}", Quote(args[2])));
    c.action = Command::Action::kCheck;
    if (args.size() == 2) {
      if (args[1].empty()) return invalid("--check needs a file name, not an empty text");
      c.checkPath = args[1];
    }
    return c;
  }
  return invalid(fmt::format("unknown argument {}", Quote(first)));
}

namespace {

int execute(const Command& command) {
  switch (command.action) {
    case Command::Action::kHelp:
      std::fputs(kHelp, stdout);
      std::fprintf(stdout, "\n%s\n", UsageLine().c_str());
      return 0;
    case Command::Action::kVersion:
      std::fprintf(stdout, "corvane-firewall %s\n", CORVANE_VERSION);
      return 0;
    case Command::Action::kCheck: {
      std::string path = command.checkPath.empty() ? daemon::getConfigPath() : command.checkPath;
      return RunCheck(path);
    }
    case Command::Action::kInvalid:
      std::fprintf(stderr, "corvane-firewall: %s\n%s\n", command.error.c_str(),
                   UsageLine().c_str());
      return 2;
    case Command::Action::kRun:
      break;
  }
  return 2;  // kRun is the caller's to carry out
}

}  // namespace

// The caller ends the process with _Exit, which flushes nothing.
int Execute(const Command& command) {
  int status = execute(command);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

}  // namespace corvane::cli
