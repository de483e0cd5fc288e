// What starts a pass: every trigger of the daemon ends up in one of the request operations
// below, and the worker here is the only caller of the pass.

#include "scheduler/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/log.h"
#include "common/ticker.h"

namespace corvane::scheduler {
namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into spans no longer than this, so that no deadline overflows the clock.
constexpr Duration kLongestWait = std::chrono::hours(24);

std::set<std::string> namedContainers(const config::NetworksConfig& cfg) {
  std::set<std::string> names;
  for (const auto& [ip, entry] : cfg.IPs) {
    if (!entry.ContainerName.empty()) names.insert(entry.ContainerName);
  }
  for (const config::PolicyConfig& p : cfg.Policies) {
    if (p.From.empty() && p.Nat == "dnat" && !p.Selector.empty()) names.insert(p.Selector);
  }
  return names;
}

}  // namespace

struct Scheduler::State {
  Context stop = Context::Background();
  Loader load;
  Pass pass;
  Options options;

  mutable std::mutex mu;
  std::condition_variable cv;
  // All below guarded by mu.
  config::ConfigPtr model;  // the latest that loaded
  std::set<std::string> names;
  bool fileChanged = false;
  bool reload = false;
  bool fullPass = false;
  std::optional<Clock::time_point> eventsQuietAt;  // set while container starts wait
  int passesDone = 0;

  void setModel(config::ConfigPtr m) {
    std::lock_guard<std::mutex> lock(mu);
    names = namedContainers(*m);
    model = std::move(m);
  }

  void ask(const std::function<void()>& mark) {
    {
      std::lock_guard<std::mutex> lock(mu);
      mark();
    }
    cv.notify_all();
  }

  void runPass(const config::ConfigPtr& m) {
    pass(m);
    std::lock_guard<std::mutex> lock(mu);
    ++passesDone;
  }

  // What one turn of the worker found asked for.
  struct Turn {
    bool fileChanged = false, reload = false, fullPass = false, resync = false;
  };

  // Blocks until something is due or the stop comes; nothing when stopped.
  std::optional<Turn> next(std::optional<Ticker>& resync) {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      if (stop.Done()) return std::nullopt;
      const auto now = Clock::now();
      Turn t;
      t.resync = resync && resync->NextDue() <= now;
      const bool eventsDue = eventsQuietAt && *eventsQuietAt <= now;
      if (fileChanged || reload || fullPass || eventsDue || t.resync) {
        if (t.resync) resync->Take(now);
        t.fileChanged = std::exchange(fileChanged, false);
        t.reload = std::exchange(reload, false);
        t.fullPass = std::exchange(fullPass, false) || eventsDue;
        eventsQuietAt.reset();  // the pass covers every container start seen so far
        return t;
      }
      auto until = now + kLongestWait;
      if (eventsQuietAt) until = std::min(until, *eventsQuietAt);
      if (resync) until = std::min(until, resync->NextDue());
      cv.wait_until(lock, until);
    }
  }

  // Serves one turn: loads the file when asked, then runs the pass unless only a file change
  // was asked for and the file did not load.
  void serve(const Turn& t) {
    config::ConfigPtr m;
    {
      std::lock_guard<std::mutex> lock(mu);
      m = model;
    }
    bool runs = t.reload || t.fullPass || t.resync;
    if (t.fileChanged || t.reload) {
      if (t.fileChanged) Logf("MAIN: config file change detected, reloading and reconciling");
      Result<config::ConfigPtr> loaded = load();
      if (loaded.ok()) {
        m = loaded.value();
        setModel(loaded.value());
        runs = true;
      } else {
        Logf("MAIN: failed to reload config: {}", loaded.error());
      }
    }
    if (!runs) return;
    if (t.resync && !t.fileChanged && !t.reload && !t.fullPass) {
      Logf("MAIN: periodic resync, reconciling");
    }
    runPass(m);
  }

  void work() {
    std::optional<Ticker> resync;
    if (options.resyncPeriod > Duration::zero()) resync.emplace(options.resyncPeriod);
    while (std::optional<Turn> t = next(resync)) serve(*t);
  }
};

Scheduler::Scheduler(Context stop, config::ConfigPtr model, Loader load, Pass pass, Options options)
    : state_(std::make_shared<State>()) {
  state_->stop = std::move(stop);
  state_->load = std::move(load);
  state_->pass = std::move(pass);
  state_->options = options;
  state_->setModel(std::move(model));
  // The stop wakes the worker's wait; the state outlives the scheduler while the worker runs.
  std::weak_ptr<State> weak = state_;
  state_->stop.AfterCancel([weak] {
    if (auto s = weak.lock()) s->ask([] {});
  });
}

Scheduler::~Scheduler() = default;

void Scheduler::RunFirstPass() {
  config::ConfigPtr m;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    m = state_->model;
  }
  state_->runPass(m);
}

void Scheduler::Start() {
  std::thread([s = state_] { s->work(); }).detach();
}

void Scheduler::FileChanged() {
  state_->ask([s = state_.get()] { s->fileChanged = true; });
}

void Scheduler::Reload() {
  state_->ask([s = state_.get()] { s->reload = true; });
}

void Scheduler::ContainerStarted() {
  state_->ask([s = state_.get()] { s->eventsQuietAt = Clock::now() + s->options.quietSpell; });
}

void Scheduler::Reconnected() {
  state_->ask([s = state_.get()] { s->fullPass = true; });
}

bool Scheduler::Names(const std::string& name, const std::string& id) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return (!name.empty() && state_->names.count(name)) || (!id.empty() && state_->names.count(id));
}

int Scheduler::PassesDone() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->passesDone;
}

}  // namespace corvane::scheduler
