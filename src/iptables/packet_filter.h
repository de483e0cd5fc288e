#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "iptables/batch.h"
#include "iptables/docker_bridges.h"
#include "iptables/own_chain.h"

namespace corvane::iptables {

// What a look at both iptables flavours found, for the pass to log.
struct FlavourReport {
  std::string evidence;  // one line: the flavour used and what each flavour showed
  std::string problem;   // empty, or an ERROR's text
  std::string change;    // empty, or which flavour is used now instead of which
};

// What a reconciliation pass asks of the packet filter. Manager is the real one; tests put a
// recording fake in its place.
class PacketFilter {
 public:
  virtual ~PacketFilter() = default;

  // The host iptables program chosen at start.
  virtual const std::string& Binary() const = 0;
  // The host's forwarding chain of the flavour chosen at start: DOCKER-USER with the legacy
  // program (chosen only where that chain exists), FORWARD otherwise.
  virtual std::string ForwardChain() const = 0;
  // Looks again where Docker's rules are, and from now on uses that flavour (or none, when it
  // cannot tell). The pass calls it after the Engine may have restarted, and while no flavour
  // is known.
  virtual FlavourReport DetectFlavour() { return {}; }
  // Whether a flavour is chosen: without one, no rule may be written.
  virtual bool FlavourKnown() const { return true; }
  // Commands after `at` on `clock` (the pass's deadline; nothing: none) are not started, and
  // running ones may be cut at it. Called at the start and the end of a pass.
  virtual void SetDeadline(std::optional<Clock::TimePoint> at, const Clock& clock) {
    (void)at;
    (void)clock;
  }
  // How many commands were not started for the deadline since the last call.
  virtual int TakeNotStarted() { return 0; }
  // What Docker's rules on the host say of its bridges (none on Engines that keep no drops in
  // raw PREROUTING).
  virtual Result<DockerBridges> ListDockerBridges() = 0;
  // Switches IPv4 forwarding on.
  virtual Status EnsureIPForward() = 0;
  // One rule of a pass, placed at once and kept as RuleStep tells for its kind; `pid` is the
  // container whose network namespace a DNAT rule without an interface goes to.
  virtual Status ApplyRule(int64_t pid, const RuleStep& step) = 0;
  // All the rules of `batch` in one transaction, leaving the chain as the operations above,
  // called step by step, would leave it. On failure nothing has changed.
  virtual Status ApplyBatch(const RuleBatch& batch) = 0;
  // The outcome of the target at a position, told in the targets' order.
  using Outcome = std::function<void(size_t, const Status&)>;
  // ApplyBatch for each of `batches`, each outcome told in their order. Targets are
  // independent of each other, so an implementation may apply several at once and tell the
  // outcomes afterwards; this one applies them one after another, each told before the next.
  virtual void ApplyBatches(const std::vector<RuleBatch>& batches, const Outcome& outcome) {
    for (size_t i = 0; i < batches.size(); ++i) outcome(i, ApplyBatch(batches[i]));
  }
  // The daemon's own chain holds exactly `chain`'s rules, reached by a jump that stands in its
  // parent chain above Docker's first rule there, and the parent holds no exact copy of them
  // but the stateful rule's.
  virtual Status ApplyOwnChain(const OwnChain& chain) = 0;
  // The next ApplyOwnChains writes the host's tables, and nothing changes them before it: an
  // implementation may begin listing them now, while the pass plans its rules, and that call
  // takes the listing (or, when it names no host target, drops it).
  virtual void ListHostTablesAhead() {}
  // ApplyOwnChain for each of `chains`, as ApplyBatches.
  virtual void ApplyOwnChains(const std::vector<OwnChain>& chains, const Outcome& outcome) {
    for (size_t i = 0; i < chains.size(); ++i) outcome(i, ApplyOwnChain(chains[i]));
  }
  // The daemon's own chain of `table` and its jumps are gone from the target (pid 0: the host),
  // and so are the exact copies of `shared` in `parent`; `removed` tells what went, `left` what
  // stayed although it looks like ours (a chain named like a part of ours that is not one, a
  // stateful rule), and why. Every rule of `parent` that carries one of `comments` and has the
  // shape of one of ours goes too, whatever its addresses and ports. With no `shared` and no
  // `comments`, a target that lacks the chain (or cannot be entered) is no failure and costs at
  // most one listing and no write.
  virtual Status RemoveOwnChain(int64_t pid, const std::string& table, const std::string& parent,
                                const std::vector<RuleStep>& shared,
                                std::vector<std::string>& removed, std::vector<std::string>& left,
                                const std::set<std::string>& comments = {}) = 0;
  // The outcome of one target's removal: its status, what went and what stayed.
  using RemovalOutcome =
      std::function<void(size_t, const Status&, const std::vector<std::string>& removed,
                         const std::vector<std::string>& left)>;
  // RemoveOwnChain with no `shared` for each of `pids`, each outcome told in their order, as
  // ApplyBatches tells them.
  virtual void RemoveOwnChains(const std::vector<int64_t>& pids, const std::string& table,
                               const std::string& parent, const RemovalOutcome& outcome) {
    for (size_t i = 0; i < pids.size(); ++i) {
      std::vector<std::string> removed, left;
      Status s = RemoveOwnChain(pids[i], table, parent, {}, removed, left);
      outcome(i, s, removed, left);
    }
  }
};

}  // namespace corvane::iptables
