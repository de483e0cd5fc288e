// What starts a pass: every trigger of the daemon ends up in one of the request operations
// below, and the worker here is the only caller of the pass.

#include "scheduler/scheduler.h"

#include <mutex>
#include <set>

#include "common/log.h"
#include "common/worker.h"
#include "scheduler/event_follower.h"
#include "scheduler/triggers.h"

namespace corvane::scheduler {
namespace {

// Keeps the current model and the pending requests behind one mutex, and turns them into passes
// one at a time. The request operations only record a reason and wake the worker, whose turn()
// takes what is due, loads the file if asked, and runs the pass with the mutex released. Start()
// runs the first pass itself before the worker begins, so the two cannot overlap. The names drawn
// from the model here answer the event follower's questions about which events matter.
std::set<std::string> namedContainers(const config::NetworksConfig& cfg) {
  std::set<std::string> names;
  for (const auto& [ip, entry] : cfg.IPs) {
    if (!entry.ContainerName.empty()) names.insert(entry.ContainerName);
  }
  for (const config::PolicyConfig& p : cfg.Policies) {
    // A policy with a `From` is skipped even when it has a selector, so starts of that container
    // ask for nothing.
    if (p.From.empty() && p.Nat == "dnat" && !p.Selector.empty()) names.insert(p.Selector);
  }
  return names;
}

std::set<std::string> namedNetworks(const config::NetworksConfig& cfg) {
  std::set<std::string> names;
  // Collects the network_name, not the map key: for key "front" with name "front-net", only
  // "front-net" matches.
  for (const auto& [key, net] : cfg.Networks) names.insert(net.NetworkName);
  return names;
}

}  // namespace

struct Scheduler::State {
  Loader load;
  Pass pass;
  LoadOutcome onLoad;
  const Clock& clock;

  // Not held during a load, a pass or the outcome callback: a pass calls PassEnded(), which locks
  // it again, and requests must not wait for slow work.
  mutable std::mutex mu;
  // All below guarded by mu.
  config::ConfigPtr model;  // the latest that loaded
  std::set<std::string> names;
  std::set<std::string> networks;
  Triggers triggers;
  int passesBegun = 0;

  State(Loader l, Pass p, const Options& o)
      : load(std::move(l)),
        pass(std::move(p)),
        clock(*o.clock),
        triggers({o.quietSpell, o.quietCeiling}, o.resyncPeriod, o.clock->Now(), o.retry) {}

  // Names, networks and model change under one lock, so no reader sees the names of one file with
  // the model of another.
  void setModel(config::ConfigPtr m) {
    std::lock_guard<std::mutex> lock(mu);
    names = namedContainers(*m);
    networks = namedNetworks(*m);
    model = std::move(m);
  }

  // One turn of the worker: serves what is due, and says when to look again.
  std::optional<Clock::TimePoint> turn() {
    std::unique_lock<std::mutex> lock(mu);
    const std::set<Reason> due = triggers.Due(clock.Now());
    if (due.empty()) return triggers.NextDue();
    config::ConfigPtr m = model;
    // A file change alone gives a pass only when the file loads; anything else gives one anyway.
    bool runs = due != std::set<Reason>{Reason::kFileChanged};
    if (due.count(Reason::kFileChanged) || due.count(Reason::kReload)) {
      // Comes before the unlock, so a change reported while the file is being read is recorded
      // after this call, as a newer request.
      triggers.Loaded();
      lock.unlock();
      if (due.count(Reason::kFileChanged)) {
        Logf("MAIN: config file change detected, reloading and reconciling");
      }
      Result<config::ConfigPtr> loaded = load();
      if (loaded.ok()) {
        m = loaded.value();
        // Locks `mu` itself, so it must run while turn() has it released.
        setModel(loaded.value());
        runs = true;
      } else {
        Logf("MAIN: failed to reload config: {}", loaded.error());
      }
      if (onLoad) onLoad(loaded.status());
      lock.lock();
    }
    // Only a file change that failed to load ends here. A start at 1000 ms with a 100 ms spell and
    // a broken file at 1050 still gets its pass at 1100.
    if (!runs) return triggers.NextDue();
    // Taken under the same lock as the count; a request that arrives after the unlock belongs to
    // the next pass.
    const std::set<std::string> started = triggers.PassBegins(clock.Now());
    ++passesBegun;
    lock.unlock();
    if (due == std::set<Reason>{Reason::kResync}) Logf("MAIN: periodic resync, reconciling");
    if (due == std::set<Reason>{Reason::kRetry}) {
      Logf("MAIN: the last pass left steps undone, reconciling again");
    }
    pass(m, started);
    return clock.Now();  // look again at once: requests may have come during the pass
  }
};

// The worker's function holds its own reference to the state, so the state outlives this object if
// a turn is still running.
Scheduler::Scheduler(Context stop, config::ConfigPtr model, Loader load, Pass pass, Options options)
    : state_(std::make_shared<State>(std::move(load), std::move(pass), options)),
      worker_(std::make_unique<Worker>(std::move(stop), *options.clock,
                                       [s = state_] { return s->turn(); })) {
  state_->setModel(std::move(model));
}

Scheduler::~Scheduler() = default;

void Scheduler::Start(EventFollower* events) {
  if (events) events->Start();
  config::ConfigPtr m;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    m = state_->model;
    state_->triggers.PassBegins(state_->clock.Now());
    ++state_->passesBegun;
  }
  state_->pass(m, {});
  worker_->Start();
}

void Scheduler::SetLoadOutcome(LoadOutcome loaded) { state_->onLoad = std::move(loaded); }

void Scheduler::FileChanged() { ask(Reason::kFileChanged); }

void Scheduler::Reload() { ask(Reason::kReload); }

void Scheduler::ContainerStarted(const std::string& name) { ask(Reason::kStarted, name); }

void Scheduler::NetworkChanged() { ask(Reason::kStarted); }

void Scheduler::AttachmentChanged() { ask(Reason::kAttached); }

void Scheduler::Reconnected() { ask(Reason::kReconnected); }

void Scheduler::PassEnded(bool complete) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->triggers.PassEnded(complete, state_->clock.Now());
  }
  if (!complete) worker_->Wake();
}

// The wake is needed because the worker may be sleeping towards a later time, worked out before
// this request came.
void Scheduler::ask(Reason why, const std::string& container) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->triggers.Ask(why, state_->clock.Now(), container);
  }
  worker_->Wake();
}

bool Scheduler::Names(const std::string& name, const std::string& id) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return (!name.empty() && state_->names.count(name)) || (!id.empty() && state_->names.count(id));
}

bool Scheduler::NamesNetwork(const std::string& name) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->networks.count(name) > 0;
}

int Scheduler::PassesBegun() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->passesBegun;
}

}  // namespace corvane::scheduler
