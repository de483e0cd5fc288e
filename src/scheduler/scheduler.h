#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/clock.h"
#include "common/context.h"
#include "common/duration.h"
#include "common/error.h"
#include "config/config.h"
#include "scheduler/triggers.h"

namespace corvane {
class Worker;
}

namespace corvane::scheduler {

class EventFollower;

// How long event requests wait after the latest event, so that a burst of restarts gives one
// pass; and how long at most after the first, so that a steady trickle cannot hold passes off.
inline constexpr Duration kQuietSpell = std::chrono::milliseconds(500);
inline constexpr Duration kQuietCeiling = std::chrono::seconds(2);

// Told the outcome of each load of the file after start, on the worker, after the load's own
// line.
using LoadOutcome = std::function<void(const Status& loaded)>;

struct Options {
  Duration quietSpell = kQuietSpell;
  Duration quietCeiling = kQuietCeiling;
  Duration resyncPeriod = Duration::zero();  // zero: no periodic pass
  RetryWaits retry = {};                     // after a pass that left steps undone
  const Clock* clock = &SteadyClock();       // must live as long as the process
};

// Loads the configuration file again.
using Loader = std::function<Result<config::ConfigPtr>()>;
// Runs one full pass over a model; `started` names the containers whose starts it covers,
// which the pass places first.
using Pass = std::function<void(const config::ConfigPtr&, const std::set<std::string>& started)>;

// What the event follower asks of the scheduler; tests put a recording fake in its place.
class PassRequests {
 public:
  virtual ~PassRequests() = default;
  // A container that the model names has started (`name` for the log of its pass): a pass
  // after the quiet spell.
  virtual void ContainerStarted(const std::string& name) = 0;
  // A network was created or destroyed: Docker may have moved its own rules, so a pass after
  // the same quiet spell.
  virtual void NetworkChanged() = 0;
  // A container was disconnected from a network of the model: a pass, in the same burst, after
  // the quiet spell's ceiling unless a start comes first.
  virtual void AttachmentChanged() = 0;
  // The event stream is back after a gap in which events were missed: a full pass.
  virtual void Reconnected() = 0;
  // Whether the current model names the container with this name or ID: an address entry's
  // container_name, or a DNAT policy's selector.
  virtual bool Names(const std::string& name, const std::string& id) const = 0;
  // Whether a network entry of the current model has this network_name.
  virtual bool NamesNetwork(const std::string& name) const = 0;
  // How many passes have begun, the first included.
  virtual int PassesBegun() const = 0;
};

// The one place that decides when a pass runs, and the only caller of the pass. Every trigger
// (the file changed, a named container started, a network changed, the event stream came back,
// SIGHUP, the resync period) only asks; one worker runs the passes, one at a time, each on the
// model of the latest file that loaded. A request stays pending until a pass begins after it,
// so requests that come while a pass runs give exactly one more pass after it, and a file that
// fails to load drops no other request. Events wait for a quiet spell first, within a ceiling;
// the other triggers are served at once.
//
// Threads: the request operations may be called from any thread and return at once. The
// worker ends at the first wait after `stop` is cancelled; a pass in progress runs on.
class Scheduler : public PassRequests {
 public:
  struct State;

  Scheduler(Context stop, config::ConfigPtr model, Loader load, Pass pass, Options options = {});
  ~Scheduler() override;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The start-up, in its one order: subscribes to the events (when `events` is given, which
  // must then live as long as the process), so that a container that starts during the first
  // pass still asks for a pass after it; runs the first pass on the calling thread, over the
  // model the scheduler was made with; then begins the worker. Called once.
  void Start(EventFollower* events);
  // Who hears the outcome of each load after start; set before Start.
  void SetLoadOutcome(LoadOutcome loaded);

  // The watcher saw the file's content change: load it and, when it loads, run a pass.
  void FileChanged();
  // SIGHUP: load the file again (keeping the last good model when it fails) and run a pass.
  void Reload();
  void ContainerStarted(const std::string& name) override;
  void NetworkChanged() override;
  void AttachmentChanged() override;
  void Reconnected() override;
  // The pass that runs now (called from within it) did all its steps, or left some undone:
  // then one more pass follows after a wait of RetryWaits.
  void PassEnded(bool complete);
  bool Names(const std::string& name, const std::string& id) const override;
  bool NamesNetwork(const std::string& name) const override;
  int PassesBegun() const override;

 private:
  void ask(Reason why, const std::string& container = "");

  std::shared_ptr<State> state_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace corvane::scheduler
