// Own-chain apply: two listings and, when they differ from the plan, one iptables-restore
// transaction for each table of a target.

#include <string>
#include <vector>

#include "iptables/iptables.h"

namespace corvane::iptables {

Result<OwnChainState> Manager::listOwnChain(int64_t pid, const std::string& table,
                                            const std::string& parent, const std::string& name) {
  Result<std::string> parentListing = listChain(pid, table, parent);
  if (!parentListing.ok()) return parentListing.error();
  OwnChainState state;
  state.parent = parentListing.value();
  // A chain that cannot be listed is taken for absent: the transaction makes it either way. A
  // legacy table that the kernel does not hold lists as nothing, and holds no chain either.
  if (Result<std::string> own = listChain(pid, table, name); own.ok() && !own.value().empty()) {
    state.own = own.value();
  }
  return state;
}

Status Manager::ApplyOwnChain(const OwnChain& chain) {
  Result<OwnChainState> state = listOwnChain(chain.pid, chain.table, chain.parent, chain.name);
  if (!state.ok()) return state.error();
  Result<std::string> text = OwnChainTransaction(chain, state.value());
  if (!text.ok()) return text.error();
  if (text.value().empty()) return {};
  return restore(chain.pid, chain.table + " " + chain.name, text.value());
}

Status Manager::RemoveOwnChain(int64_t pid, const std::string& table, const std::string& parent,
                               const std::vector<RuleStep>& shared,
                               std::vector<std::string>& removed) {
  std::string name = OwnChainName(table);
  OwnChainState state;
  if (shared.empty()) {
    // No copies to look for: a target without the chain holds nothing of ours, since no jump can
    // lead to a chain that does not exist. So one listing settles most targets, and a process
    // that is gone (its namespace cannot be entered) has nothing left to remove.
    Result<std::string> own = listChain(pid, table, name);
    if (!own.ok() || own.value().empty()) return {};
    Result<std::string> parentListing = listChain(pid, table, parent);
    if (!parentListing.ok()) return parentListing.error();
    state.own = own.value();
    state.parent = parentListing.value();
  } else {
    Result<OwnChainState> listed = listOwnChain(pid, table, parent, name);
    if (!listed.ok()) return listed.error();
    state = std::move(listed).value();
  }
  std::vector<std::string> lines;
  Result<std::string> text = RemovalTransaction(table, parent, name, state, shared, lines);
  if (!text.ok()) return text.error();
  if (text.value().empty()) return {};
  if (Status s = restore(pid, table + " " + name, text.value()); !s) return s;
  removed.insert(removed.end(), lines.begin(), lines.end());
  return {};
}

}  // namespace corvane::iptables
