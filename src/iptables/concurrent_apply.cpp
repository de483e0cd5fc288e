// The containers' targets of a pass, several at once: each is a network namespace of its own,
// so their listings and transactions touch nothing of each other's. The host's tables are
// written one after another, as one program's transactions on one ruleset.

#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/bounded.h"
#include "iptables/iptables.h"

namespace corvane::iptables {

template <typename Target, typename Apply>
void Manager::applyEach(const std::vector<Target>& targets, Apply apply, const Outcome& outcome) {
  std::vector<Status> out(targets.size());
  std::vector<size_t> containers;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].pid == 0) {
      out[i] = apply(targets[i]);
    } else {
      containers.push_back(i);
    }
  }
  size_t limit = runner_.Concurrent() && !debug_ ? kConcurrentTargets : 1;
  RunBounded(containers.size(), limit,
             [&](size_t n) { out[containers[n]] = apply(targets[containers[n]]); });
  for (size_t i = 0; i < out.size(); ++i) outcome(i, out[i]);
}

void Manager::ApplyBatches(const std::vector<RuleBatch>& batches, const Outcome& outcome) {
  applyEach(
      batches, [this](const RuleBatch& b) { return ApplyBatch(b); }, outcome);
}

void Manager::ListHostTablesAhead() {
  if (!runner_.Concurrent() || debug_) return;
  hostAhead_ = std::async(std::launch::async, [this] { return saveTables(0, ""); });
}

// The host's targets all come first and on this thread, so they share one listing of the
// host's tables: a transaction changes its own table only, and the listing of the others stays
// true. A table named twice, or a listing that failed, lists that table again on its own.
void Manager::ApplyOwnChains(const std::vector<OwnChain>& chains, const Outcome& outcome) {
  // A listing begun ahead serves this call only; unused, it is waited for and dropped here.
  std::future<Result<std::map<std::string, SavedTable>>> ahead = std::move(hostAhead_);
  std::optional<Result<std::map<std::string, SavedTable>>> host;
  std::set<std::string> listedTables;
  applyEach(
      chains,
      [&](const OwnChain& c) {
        if (c.pid != 0 || !listedTables.insert(c.table).second) return ApplyOwnChain(c);
        if (!host) host = ahead.valid() ? ahead.get() : saveTables(0, "");
        if (!host->ok()) return ApplyOwnChain(c);
        return applyOwnChainOn(c, host->value());
      },
      outcome);
}

void Manager::RemoveOwnChains(const std::vector<int64_t>& pids, const std::string& table,
                              const std::string& parent, const RemovalOutcome& outcome) {
  // Each target fills its own list only.
  struct Target {
    int64_t pid;
    std::vector<std::string>* removed;
    std::vector<std::string>* left;
  };
  std::vector<std::vector<std::string>> removed(pids.size()), left(pids.size());
  std::vector<Target> targets;
  targets.reserve(pids.size());
  for (size_t i = 0; i < pids.size(); ++i) targets.push_back({pids[i], &removed[i], &left[i]});
  applyEach(
      targets,
      [&](const Target& t) {
        return RemoveOwnChain(t.pid, table, parent, {}, *t.removed, *t.left);
      },
      [&](size_t i, const Status& s) { outcome(i, s, removed[i], left[i]); });
}

}  // namespace corvane::iptables
