#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <utility>

#include "common/quote.h"
#include "iptables/iptables.h"

namespace corvane::iptables {
namespace {

std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

}  // namespace

// Listing a legacy table creates it where it does not exist; a legacy filter table made so
// makes every later iptables run warn of legacy tables.
bool Manager::legacyTableExists(const std::string& tablesFile, std::string_view table) {
  std::ifstream in(tablesFile);
  for (std::string line; std::getline(in, line);) {
    if (line == table) return true;
  }
  return false;
}

void WriteTraceToStdout(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a trace that cannot be written is dropped
    line.remove_prefix(static_cast<size_t>(n));
  }
}

Manager::Manager(bool debug, Programs programs)
    : inner_(systemRunner_),
      trace_(WriteTraceToStdout),
      programs_(std::move(programs)),
      debug_(debug) {
  binary_ = programs_.standard;
  DetectFlavour();
}

Manager::Manager(bool debug, ProcessRunner& runner, TraceWriter trace, Programs programs)
    : inner_(runner), trace_(std::move(trace)), programs_(std::move(programs)), debug_(debug) {
  binary_ = programs_.standard;
  DetectFlavour();
}

// Without a legacy table in the kernel there is nothing of Docker's in legacy, and listing one
// would create it. The save programs list without the xtables lock, so a lock held elsewhere
// does not hide a flavour.
DockerSigns Manager::signsOf(bool legacy) {
  if (legacy && !legacyTableExists(programs_.legacyTables, "filter") &&
      !legacyTableExists(programs_.legacyTables, "nat")) {
    return DockerSigns{};
  }
  ProcessResult r =
      runner_.Run({legacy ? programs_.legacySave : programs_.nftSave}, Capture::kStdoutDropStderr);
  if (!r.ok()) return FailedListing(r.failure->text());
  return SignsOf(ParseSave(r.output));
}

FlavourReport Manager::DetectFlavour() {
  DockerSigns legacy = signsOf(true);
  DockerSigns nft = signsOf(false);
  FlavourChoice choice = ChooseFlavour(legacy, nft);
  FlavourReport report;
  report.problem = choice.problem;
  // binary_ is the last choice made, also while none could be made since.
  const std::string before = chosen_ ? binary_ : "";
  if (choice.flavour == Flavour::kUnknown) {
    known_ = false;
    report.evidence = "iptables flavour not chosen: " + choice.evidence;
    return report;
  }
  binary_ = choice.flavour == Flavour::kLegacy ? programs_.legacy : programs_.standard;
  known_ = chosen_ = true;
  report.evidence = fmt::format("iptables flavour {} ({}): {}", FlavourName(choice.flavour),
                                binary_, choice.evidence);
  if (!before.empty() && before != binary_) {
    report.change =
        fmt::format("iptables flavour changed: rules go to {} ({}, chain {}) now, not {}",
                    FlavourName(choice.flavour), binary_, ForwardChain(), before);
  }
  return report;
}

void Manager::SetDeadline(std::optional<Clock::TimePoint> at, const Clock& clock) {
  runner_.SetDeadline(at, clock);
  // The own runner's children are cut at the deadline too; it runs on the steady clock.
  if (&inner_ == &systemRunner_ && &clock == &SteadyClock()) systemRunner_.SetPassDeadline(at);
}

void Manager::traceLine(const std::string& program, const std::vector<std::string>& args) {
  if (!debug_) return;
  trace_("[IPTABLES DEBUG] " + program + " " + EscapeControls(join(args)) + "\n");
}

Status Manager::run(const std::vector<std::string>& args) {
  traceLine(binary_, args);
  std::vector<std::string> argv = {binary_};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = runner_.Run(argv, Capture::kStdoutAndStderr);
  if (r.ok()) return {};
  return Wrapf(*r.failure, "iptables {} failed: {}\noutput: {}", join(args), *r.failure,
               CapturedOutput{r.output});
}

// binary_ is always one of the two host programs, so this is the namespace twin of the
// program chosen at start.
const std::string& Manager::iptPath() const {
  return binary_ == programs_.legacy ? programs_.nsLegacy : programs_.nsStandard;
}

std::vector<std::string> Manager::inNamespace(int64_t pid, const std::string& program) const {
  return {programs_.nsenter, "-t", std::to_string(pid), "-n", "--", program};
}

Status Manager::runInContainer(int64_t pid, const std::string& table,
                               const std::vector<std::string>& args) {
  std::vector<std::string> argv = inNamespace(pid, iptPath());
  if (!table.empty()) {
    argv.push_back("-t");
    argv.push_back(table);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  traceLine("nsenter", std::vector<std::string>(argv.begin() + 1, argv.end()));
  ProcessResult r = runner_.Run(argv, Capture::kStdoutAndStderr);
  if (r.ok()) return {};
  return Wrapf(*r.failure, "nsenter iptables failed: {}\noutput: {}", *r.failure,
               CapturedOutput{r.output});
}

// One fixed shell command; it is not an iptables command and is never traced.
Status Manager::EnsureIPForward() {
  ProcessResult r = runner_.Run({programs_.sh, "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"},
                                Capture::kStdoutAndStderr);
  if (r.ok()) return {};
  return Wrapf(*r.failure, "failed to enable ip_forward: {}\noutput: {}", *r.failure,
               CapturedOutput{r.output});
}

std::unique_ptr<Manager> NewManager(bool debug) { return std::make_unique<Manager>(debug); }

std::unique_ptr<Manager> NewManager(bool debug, Programs programs) {
  return std::make_unique<Manager>(debug, std::move(programs));
}

std::unique_ptr<Manager> NewManager(bool debug, ProcessRunner& runner, TraceWriter trace,
                                    Programs programs) {
  return std::make_unique<Manager>(debug, runner, std::move(trace), std::move(programs));
}

}  // namespace corvane::iptables
