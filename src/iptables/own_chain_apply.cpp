// Own-chain apply: one iptables-save listing and, when it differs from the plan, one
// iptables-restore transaction for each table of a target.

#include <string>
#include <vector>

#include "iptables/iptables.h"

namespace corvane::iptables {

Result<std::map<std::string, SavedTable>> Manager::saveTables(int64_t pid,
                                                              const std::string& table) {
  bool legacy = binary_ == programs_.legacy;
  std::vector<std::string> argv;
  if (pid != 0) {
    argv = inNamespace(pid, legacy ? programs_.nsLegacySave : programs_.nsStandardSave);
  } else if (legacy && !table.empty() && !legacyTableExists(programs_.legacyTables, table)) {
    return std::map<std::string, SavedTable>{};
  } else {
    // Without a table, the legacy program lists only the tables the kernel holds already.
    argv = {legacy ? programs_.legacySave : programs_.standardSave};
  }
  if (!table.empty()) {
    argv.emplace_back("-t");
    argv.push_back(table);
  }
  ProcessResult r = runner_.Run(argv, Capture::kStdoutDropStderr);
  if (!r.ok()) {
    return Wrapf(*r.failure, "failed to list the {} table: {}", table.empty() ? "host's" : table,
                 *r.failure);
  }
  return ParseSave(r.output);
}

Status Manager::applyOwnChainOn(const OwnChain& chain,
                                const std::map<std::string, SavedTable>& tables) {
  OwnChainState state = OwnChainStateOf(tables, chain.table, chain.parent, chain.name);
  Result<std::string> text = OwnChainTransaction(chain, state);
  if (!text.ok()) return text.error();
  if (text.value().empty()) return {};
  return restore(chain.pid, chain.table + " " + chain.name, text.value());
}

Status Manager::ApplyOwnChain(const OwnChain& chain) {
  Result<std::map<std::string, SavedTable>> tables = saveTables(chain.pid, chain.table);
  if (!tables.ok()) return tables.error();
  return applyOwnChainOn(chain, tables.value());
}

Status Manager::RemoveOwnChain(int64_t pid, const std::string& table, const std::string& parent,
                               const std::vector<RuleStep>& shared,
                               std::vector<std::string>& removed, std::vector<std::string>& left,
                               const std::set<std::string>& comments) {
  // With no rules to look for, a target without the chain holds nothing of ours, since no jump
  // can lead to a chain that does not exist, and a process that is gone (its namespace cannot
  // be entered) has nothing left to remove.
  bool looksForRules = !shared.empty() || !comments.empty();
  Result<std::map<std::string, SavedTable>> tables = saveTables(pid, table);
  if (!tables.ok()) return looksForRules ? tables.error() : Status{};
  std::string name = OwnChainName(table);
  OwnChainState state = OwnChainStateOf(tables.value(), table, parent, name);
  if (!looksForRules && !state.own && state.parts.empty() && state.foreign.empty()) return {};
  std::vector<std::string> lines, stays;
  Result<std::string> text =
      RemovalTransaction(table, parent, name, state, shared, lines, stays, comments);
  if (!text.ok()) return text.error();
  left.insert(left.end(), stays.begin(), stays.end());
  if (text.value().empty()) return {};
  if (Status s = restore(pid, table + " " + name, text.value()); !s) return s;
  removed.insert(removed.end(), lines.begin(), lines.end());
  return {};
}

}  // namespace corvane::iptables
