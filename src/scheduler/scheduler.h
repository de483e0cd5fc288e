#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/duration.h"
#include "common/error.h"
#include "config/config.h"

namespace corvane::scheduler {

// How long event requests wait after the last event, so that a burst of restarts gives one pass.
inline constexpr Duration kQuietSpell = std::chrono::milliseconds(500);

struct Options {
  Duration quietSpell = kQuietSpell;
  Duration resyncPeriod = Duration::zero();  // zero: no periodic pass
};

// Loads the configuration file again.
using Loader = std::function<Result<config::ConfigPtr>()>;
// Runs one full pass over a model.
using Pass = std::function<void(const config::ConfigPtr&)>;

// The one place that decides when a pass runs, and the only caller of the pass. Every trigger
// (the file changed, a named container started, the event stream came back, SIGHUP, the resync
// period) only asks; one worker runs the passes, one at a time, each on the model of the latest
// file that loaded. Requests that come while a pass runs give exactly one more pass after it.
// Container starts wait for a quiet spell first; the other triggers are served at once.
//
// Threads: the request operations may be called from any thread and return at once. The
// worker ends at the first wait after `stop` is cancelled; a pass in progress runs on.
class Scheduler {
 public:
  struct State;

  Scheduler(Context stop, config::ConfigPtr model, Loader load, Pass pass, Options options = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The first pass, on the calling thread, over the model it was made with. Before Start().
  void RunFirstPass();
  // Begins the worker. Called once.
  void Start();

  // The watcher saw the file's content change: load it and, when it loads, run a pass.
  void FileChanged();
  // SIGHUP: load the file again (keeping the last good model when it fails) and run a pass.
  void Reload();
  // A container that the model names has started: a pass after the quiet spell.
  void ContainerStarted();
  // The event stream is back after a gap in which events were missed: a full pass.
  void Reconnected();

  // Whether the current model names the container with this name or ID: an address entry's
  // container_name, or a DNAT policy's selector.
  bool Names(const std::string& name, const std::string& id) const;

  // For tests: how many passes have ended.
  int PassesDone() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::scheduler
