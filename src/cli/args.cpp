/*
 * Turns the words after the program name into a Command and carries that command out as printed
 * text and an exit status. Parsing neither prints nor exits: a line it cannot accept becomes a
 * kInvalid command holding its message, which Execute later prints with the usage line and answers
 * with 2. An empty command line leaves the default kRun, which the caller has to act on itself
 * before it thinks of calling Execute.
 */
#include "cli/args.h"

#include <fmt/format.h>

#include <cstdio>

#include "cli/check.h"
#include "cli/help.h"
#include "cli/remove_rules.h"
#include "common/quote.h"
#include "daemon/settings.h"

namespace corvane::cli {
namespace {

Command invalid(std::string error) {
  Command c;
  c.action = Command::Action::kInvalid;
  c.error = std::move(error);
  return c;
}

}  // namespace

std::string UsageLine() {
  return "usage: corvane-firewall [-h | --help | --version | --check [FILE] | --check-load "
         "[FILE] | --remove-rules [FILE]]";
}

Command ParseArgs(const std::vector<std::string>& args) {
  Command c;
  if (args.empty()) return c;
  const std::string& first = args[0];
  if (first == "-h" || first == "--help" || first == "--version") {
    // These options stand alone, so "--help x" is refused and the message names x, the first word
    // too many.
    if (args.size() > 1) return invalid(fmt::format("unexpected argument {}", Quote(args[1])));
    c.action = first == "--version" ? Command::Action::kVersion : Command::Action::kHelp;
    return c;
  }
  if (first == "--check" || first == "--check-load" || first == "--remove-rules") {
    // One file name may follow: "--check a b" has three words, and the error names b.
    if (args.size() > 2) return invalid(fmt::format("unexpected argument {}", Quote(args[2])));
    c.action = first == "--check"        ? Command::Action::kCheck
               : first == "--check-load" ? Command::Action::kCheckLoad
                                         : Command::Action::kRemoveRules;
    if (args.size() == 2) {
      // An empty checkPath already means the configured path, so an empty word let through here
      // would check, or remove the rules of, a file the user did not name.
      if (args[1].empty()) return invalid(first + " needs a file name, not an empty text");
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
      std::fputs(HelpText(), stdout);
      std::fprintf(stdout, "\n%s\n", UsageLine().c_str());
      return 0;
    case Command::Action::kVersion:
      std::fprintf(stdout, "corvane-firewall %s\n", CORVANE_VERSION);
      return 0;
    case Command::Action::kCheck: {
      // The configured path is looked up only when no file was named, and only once the command is
      // carried out.
      std::string path = command.checkPath.empty() ? daemon::getConfigPath() : command.checkPath;
      return RunCheck(path);
    }
    case Command::Action::kCheckLoad: {
      std::string path = command.checkPath.empty() ? daemon::getConfigPath() : command.checkPath;
      return RunCheckLoad(path);
    }
    case Command::Action::kRemoveRules: {
      std::string path = command.checkPath.empty() ? daemon::getConfigPath() : command.checkPath;
      return RunRemoveRules(path);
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
