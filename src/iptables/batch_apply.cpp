// Batch apply: one listing and one iptables-restore transaction for each chain of a pass.

#include <string>
#include <vector>

#include "iptables/iptables.h"

namespace corvane::iptables {

// An empty listing stands for a host table that the legacy flavour lacks; the caller then sees a
// chain with no rules. The check is skipped for a process's namespace.
Result<std::string> Manager::listChain(int64_t pid, const std::string& table,
                                       const std::string& chain) {
  std::vector<std::string> argv;
  if (pid != 0) {
    argv = inNamespace(pid, iptPath());
  } else if (binary_ == programs_.legacy && !legacyTableExists(programs_.legacyTables, table)) {
    return std::string();
  } else {
    argv = {binary_};
  }
  for (const char* a : {"-w", "-t"}) argv.emplace_back(a);
  argv.push_back(table);
  // Reading the listing relies on this form: -v adds the interface columns, and -n keeps addresses
  // and ports numeric.
  for (const char* a : {"--line-number", "-n", "-v", "-L"}) argv.emplace_back(a);
  argv.push_back(chain);
  // Warnings on stderr must not mix with the rows to be parsed.
  ProcessResult r = runner_.Run(argv, Capture::kStdoutDropStderr);
  if (!r.ok()) return Wrapf(*r.failure, "failed to list {} {}: {}", table, chain, *r.failure);
  return r.output;
}

// An error in the listing or in the text returns before any change, and an empty text starts no
// restore.
Status Manager::ApplyBatch(const RuleBatch& batch) {
  Result<std::string> listing = listChain(batch.pid, batch.table, batch.chain);
  if (!listing.ok()) return listing.error();
  Result<std::string> text = BatchTransaction(batch, listing.value());
  if (!text.ok()) return text.error();
  if (text.value().empty()) return {};

  return restore(batch.pid, batch.table + " " + batch.chain, text.value());
}

Status Manager::restore(int64_t pid, const std::string& what, const std::string& text) {
  bool legacy = binary_ == programs_.legacy;
  std::vector<std::string> argv;
  if (pid != 0) {
    argv = inNamespace(pid, legacy ? programs_.nsLegacyRestore : programs_.nsStandardRestore);
  } else {
    argv = {legacy ? programs_.legacyRestore : programs_.standardRestore};
  }
  // The nft flavour takes no lock and ignores -w; the legacy one waits for its lock with it.
  if (legacy) argv.emplace_back("-w");
  // Without --noflush iptables-restore would first empty the whole table, including chains and
  // rules the text does not mention.
  argv.emplace_back("--noflush");
  if (debug_) {
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    traceLine(argv[0], args);
    // Traces whole lines with their newline; a tail without one would be left out, but
    // BatchTransaction ends its text with COMMIT and a newline.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      trace_("[IPTABLES DEBUG] " + text.substr(start, end - start + 1));
    }
  }
  ProcessResult r = runner_.RunWithInput(argv, Capture::kStdoutAndStderr, text);
  if (r.ok()) return {};
  return Wrapf(*r.failure, "iptables-restore of {} failed: {}\noutput: {}", what, *r.failure,
               CapturedOutput{r.output});
}

}  // namespace corvane::iptables
