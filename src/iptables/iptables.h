#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/deadline_runner.h"
#include "common/error.h"
#include "common/process.h"
#include "iptables/batch.h"
#include "iptables/flavour.h"
#include "iptables/listing.h"
#include "iptables/packet_filter.h"
#include "iptables/saved.h"

namespace corvane::iptables {

// The programs the Manager runs, and the file its probe reads. The defaults are the daemon's
// own; tests (and the daemon's process-level tests) put stand-ins in their place.
struct Programs {
  std::string legacy = "/usr/sbin/iptables-legacy";  // host, legacy flavour
  std::string standard = "/usr/sbin/iptables";       // host, default flavour
  std::string nsLegacy = "/sbin/iptables-legacy";    // inside a namespace, legacy flavour
  std::string nsStandard = "/sbin/iptables";         // inside a namespace, default flavour
  // The restore programs of each flavour, for batch apply.
  std::string legacyRestore = "/usr/sbin/iptables-legacy-restore";
  std::string standardRestore = "/usr/sbin/iptables-restore";
  std::string nsLegacyRestore = "/sbin/iptables-legacy-restore";
  std::string nsStandardRestore = "/sbin/iptables-restore";
  // The save programs of each flavour, for the own chains' listings.
  std::string legacySave = "/usr/sbin/iptables-legacy-save";
  std::string standardSave = "/usr/sbin/iptables-save";
  std::string nsLegacySave = "/sbin/iptables-legacy-save";
  std::string nsStandardSave = "/sbin/iptables-save";
  // The save program of the nft flavour by its own name, for the look at where Docker's rules
  // are: "iptables-save" may be either flavour.
  std::string nftSave = "/usr/sbin/iptables-nft-save";
  std::string nsenter = "nsenter";  // looked up on PATH
  std::string sh = "sh";            // looked up on PATH
  // The kernel's legacy tables of the daemon's network namespace, one name a line.
  std::string legacyTables = "/proc/net/ip_tables_names";
};

// How long one child of the Manager's own runner may run: iptables waits for the xtables lock
// without end, and a pass would wait with it.
inline constexpr Duration kRunTimeLimit = std::chrono::seconds(60);
// How many containers' targets a pass lists and writes at once.
inline constexpr size_t kConcurrentTargets = 8;

// Receives each debug trace line, newline included.
using TraceWriter = std::function<void(std::string_view line)>;

// Writes `line` to standard output in one unbuffered write(2).
void WriteTraceToStdout(std::string_view line);

// The packet filter of the host and of container network namespaces, through iptables.
// The iptables program (legacy or default) is chosen once, when the Manager is made. Every
// command runs synchronously on the calling thread, but for the host's listing that
// ListHostTablesAhead begins; beyond what it was made with, the Manager holds only that
// listing, from that call to the next ApplyOwnChains. Failures come back as errors that carry
// the command's output.
class Manager final : public PacketFilter {
 public:
  // Both choose the iptables program at once (DetectFlavour). With `debug`, every traced command
  // goes to the trace before it runs. This one runs real child processes and traces to standard
  // output.
  explicit Manager(bool debug, Programs programs = {});
  // With a runner and a trace writer of the caller's; `runner` must outlive the Manager.
  Manager(bool debug, ProcessRunner& runner, TraceWriter trace, Programs programs = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& Binary() const override { return binary_; }
  // Lists both flavours' tables (iptables-legacy-save, which takes no xtables lock, and only
  // where the kernel holds legacy tables; iptables-nft-save) and chooses as ChooseFlavour does.
  // While no flavour can be chosen the program stays as it was, and FlavourKnown is false.
  FlavourReport DetectFlavour() override;
  bool FlavourKnown() const override { return known_; }
  void SetDeadline(std::optional<Clock::TimePoint> at, const Clock& clock) override;
  int TakeNotStarted() override { return runner_.TakeRefused(); }
  std::string ForwardChain() const override {
    return binary_ == programs_.legacy ? "DOCKER-USER" : "FORWARD";
  }
  Status EnsureIPForward() override;
  Status ApplyRule(int64_t pid, const RuleStep& step) override;

  // The per-rule operations that ApplyRule chooses from, one for each kind of rule.
  // The "-m state --state established,related -j ACCEPT" rule exists in `chain`, once, above
  // Docker's first rule there.
  Status EnsureEstablishedRelated(const std::string& chain);
  // One accept rule in `chain`, above Docker's first rule there, replacing its older copies
  // (ACCEPT rules with the same protocol, addresses and ports and nothing else, whatever their
  // comment): the new rule goes in at the top first, then the older copies go, each deleted by
  // its own words. Empty sourceIP, targetIP, sourcePort or targetPort leave that match out.
  Status InsertForwardAccept(const std::string& chain, const std::string& sourceIP,
                             const std::string& targetIP, const std::string& proto,
                             const std::string& sourcePort, const std::string& targetPort,
                             const std::string& comment);
  // One DNAT rule in the nat PREROUTING chain of process `pid`'s network namespace, replacing
  // its older copies (the same DNAT rule, comment included), each deleted by its own words.
  // sourceIP and sourcePort are the matched destination.
  Status InsertPreroutingRuleInContainer(int64_t pid, const std::string& sourceIP,
                                         const std::string& proto, const std::string& sourcePort,
                                         const std::string& targetIP, const std::string& targetPort,
                                         const std::string& comment);
  // One DNAT rule in the host's nat PREROUTING chain for traffic arriving on `iface`, added
  // only when the chain does not hold it already.
  Status InsertPreroutingRuleOnInterface(const std::string& iface, const std::string& proto,
                                         const std::string& sourcePort, const std::string& targetIP,
                                         const std::string& targetPort, const std::string& comment);
  // One accept rule in the host's raw PREROUTING chain, ahead of the drops that Engine 28
  // keeps there for container addresses, kept single as a forward accept rule is; added only
  // when the chain holds those drops.
  Status InsertRawAccept(const RawAcceptRule& rule);
  // Lists the host's raw PREROUTING and, where it holds Docker's drops, nat POSTROUTING.
  Result<DockerBridges> ListDockerBridges() override;

  // Lists the batch's chain once and makes all of its changes in one iptables-restore
  // transaction (--noflush; through nsenter for a container's namespace). A failed listing
  // makes no change; a failed transaction makes none either, and its error carries the
  // program's output. With debug, the transaction's text is traced line by line.
  Status ApplyBatch(const RuleBatch& batch) override;

  // Rewrites the daemon's own chain whole in one iptables-restore transaction, with its jump
  // first in the parent chain, after one iptables-save of its table; nothing is written when
  // they already hold what `chain` asks for.
  Status ApplyOwnChain(const OwnChain& chain) override;
  // Both apply the host's targets one after another, then the containers' up to
  // kConcurrentTargets at once when the runner allows it and nothing is traced (a trace in the
  // order of the pass). ApplyOwnChains lists the host's tables in one iptables-save of them all
  // (each table on its own when that fails).
  void ApplyBatches(const std::vector<RuleBatch>& batches, const Outcome& outcome) override;
  void ApplyOwnChains(const std::vector<OwnChain>& chains, const Outcome& outcome) override;
  // Begins the iptables-save of all the host's tables on a thread of its own, when the runner
  // allows it and nothing is traced (a trace keeps the order of the pass); else nothing.
  void ListHostTablesAhead() override;
  // Takes the daemon's own chain of `table`, its parts and its jumps out of the target, with the
  // exact copies of `shared` in `parent` (the stateful rule's excepted); `removed` gets a line
  // for each thing that went, `left` one for each thing that stays although it looks like ours.
  // Both come from one iptables-save of the table; with no `shared` and no `comments`, a
  // listing that fails or shows no chain of ours leaves nothing to remove.
  Status RemoveOwnChain(int64_t pid, const std::string& table, const std::string& parent,
                        const std::vector<RuleStep>& shared, std::vector<std::string>& removed,
                        std::vector<std::string>& left,
                        const std::set<std::string>& comments = {}) override;
  // The containers' removals up to kConcurrentTargets at once, as ApplyOwnChains writes them.
  void RemoveOwnChains(const std::vector<int64_t>& pids, const std::string& table,
                       const std::string& parent, const RemovalOutcome& outcome) override;

  // Kills the children of the Manager's own runner that run now or start later (the daemon's
  // stop); with a runner of the caller's, nothing. Safe from any thread.
  void StopChildren() { systemRunner_.KillAll(); }

 private:
  // Whether the kernel's list of legacy tables names `table`.
  static bool legacyTableExists(const std::string& tablesFile, std::string_view table);
  // What one flavour's tables show of Docker.
  DockerSigns signsOf(bool legacy);
  Status run(const std::vector<std::string>& args);
  Status runInContainer(int64_t pid, const std::string& table,
                        const std::vector<std::string>& args);
  const std::string& iptPath() const;
  // "nsenter -t PID -n -- PROGRAM": `program` run in process `pid`'s network namespace only, so
  // that it is the host's own file.
  std::vector<std::string> inNamespace(int64_t pid, const std::string& program) const;
  void traceLine(const std::string& program, const std::vector<std::string>& args);
  // Feeds `text` to the flavour's iptables-restore --noflush, on the host for pid 0, else in
  // process `pid`'s network namespace; `what` names the table and chain in its error.
  Status restore(int64_t pid, const std::string& what, const std::string& text);
  // The iptables-save listing of `table` (on the host for pid 0, else in process `pid`'s
  // network namespace), or of every table the host holds for an empty `table`. A legacy table
  // that the host's kernel does not hold lists as nothing: listing it would create it.
  Result<std::map<std::string, SavedTable>> saveTables(int64_t pid, const std::string& table);
  // ApplyOwnChain on a listing of the chain's table already made.
  Status applyOwnChainOn(const OwnChain& chain, const std::map<std::string, SavedTable>& tables);

  // Lists `chain` of `table` (on the host for pid 0, else in process `pid`'s network
  // namespace), plays `step` on what it shows and runs the changes one by one. A listing that
  // fails counts as an empty chain. A failed deletion ends the step with `deleteFailure`
  // wrapped around its error; a failed insertion ends it with its own error.
  Status keepRule(int64_t pid, const std::string& table, const std::string& chain,
                  const RuleStep& step, std::string_view deleteFailure);
  // What "iptables -C" says: status 0 present, status 1 absent; a check that cannot start
  // or ends any other way tells nothing.
  enum class RuleCheck { kPresent, kAbsent, kUnknown };
  RuleCheck checkRule(const std::vector<std::string>& args);
  // The verbose listing of `chain`, or the error of the listing. A legacy table that the
  // host's kernel does not hold lists as empty: listing it would create it.
  template <typename Target, typename Apply>
  void applyEach(const std::vector<Target>& targets, Apply apply, const Outcome& outcome);
  Result<std::string> listChain(int64_t pid, const std::string& table, const std::string& chain);

  SystemProcessRunner systemRunner_{kRunTimeLimit};  // used when no runner is given
  ProcessRunner& inner_;                             // the runner given, or systemRunner_
  DeadlineRunner runner_{inner_};                    // every run goes through it
  TraceWriter trace_;
  Programs programs_;
  std::string binary_;
  bool known_ = false;   // a flavour is chosen
  bool chosen_ = false;  // one has been, at some look
  bool debug_;
  std::future<Result<std::map<std::string, SavedTable>>> hostAhead_;  // ListHostTablesAhead's
};

// The daemon's Manager: the real programs, child processes and standard output. Cannot fail.
std::unique_ptr<Manager> NewManager(bool debug);
// The same with other program paths (for process-level tests with stand-in programs).
std::unique_ptr<Manager> NewManager(bool debug, Programs programs);
// For tests: a runner and trace writer of their own; `runner` must outlive the Manager.
std::unique_ptr<Manager> NewManager(bool debug, ProcessRunner& runner, TraceWriter trace,
                                    Programs programs = {});

}  // namespace corvane::iptables
