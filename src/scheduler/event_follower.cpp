#include "scheduler/event_follower.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>

#include "common/log.h"
#include "common/worker.h"

namespace corvane::scheduler {
namespace {

// How Docker shows a container ID in short.
std::string shortID(const std::string& id) { return id.substr(0, 12); }

}  // namespace

struct EventFollower::State {
  Context stop;
  docker::EventStream& events;
  PassRequests& scheduler;
  FollowerOptions options;
  const Clock& clock;

  std::mutex mu;
  std::condition_variable cv;
  bool firstAttemptOver = false;  // guarded by mu

  // The follower's thread alone uses these.
  Duration wait;
  bool gapLogged = false;  // the current gap in the stream has had its line
  int linesPass = -1;      // the pass count when `logged` began
  std::set<std::string> logged;
  long unlogged = 0;

  State(Context s, docker::EventStream& e, PassRequests& sch, FollowerOptions o)
      : stop(std::move(s)),
        events(e),
        scheduler(sch),
        options(std::move(o)),
        clock(*options.clock),
        wait(options.backoff.first) {}

  void endFirstAttempt() {
    {
      std::lock_guard<std::mutex> lock(mu);
      firstAttemptOver = true;
    }
    cv.notify_all();
  }

  void logUnlogged() {
    if (unlogged > 0) Logf("EVENTS: {} more events of the same kind were not logged", unlogged);
    unlogged = 0;
  }

  // Whether an event's line is the first of its kind since the latest pass began.
  bool firstSincePass(const std::string& key) {
    const int pass = scheduler.PassesBegun();
    if (pass != linesPass) {
      logUnlogged();
      logged.clear();
      linesPass = pass;
    }
    if (logged.insert(key).second) return true;
    ++unlogged;
    return false;
  }

  void onEvent(const docker::Event& ev) {
    if (ev.type == "network") {
      onNetworkEvent(ev);
      return;
    }
    if (ev.action != "start" || !scheduler.Names(ev.name, ev.id)) return;
    const std::string& name = ev.name.empty() ? ev.id : ev.name;
    if (firstSincePass("start " + name)) {
      Logf("EVENTS: container {} started, pass requested", name);
    }
    scheduler.ContainerStarted(name);
  }

  void onNetworkEvent(const docker::Event& ev) {
    const std::string& net = ev.name.empty() ? ev.id : ev.name;
    const std::string ctr = shortID(ev.container);
    if (ev.action == "create" || ev.action == "destroy") {
      if (firstSincePass(ev.action + " " + net)) {
        if (ev.action == "create") {
          Logf("EVENTS: network {} created, pass requested", net);
        } else {
          Logf("EVENTS: network {} destroyed, pass requested", net);
        }
      }
      scheduler.NetworkChanged();
      return;
    }
    // Only a detachment from a network of the file can take an address of the file away;
    // attachments (the passes' own among them) and detachments elsewhere change nothing of it.
    if (ev.action != "disconnect" || !scheduler.NamesNetwork(net)) return;
    if (firstSincePass("disconnect " + ctr + " " + net)) {
      Logf("EVENTS: container {} disconnected from network {}, pass requested", ctr, net);
    }
    scheduler.AttachmentChanged();
  }

  void onOpen(Clock::TimePoint& openedAt, bool& opened) {
    opened = true;
    openedAt = clock.Now();
    gapLogged = false;
    if (options.onSubscribed) options.onSubscribed();
    if (scheduler.PassesBegun() > 0) {
      Logf("EVENTS: subscribed to container start events, running a full pass");
      scheduler.Reconnected();
    } else {
      Logf("EVENTS: subscribed to container start events");
    }
    endFirstAttempt();
  }

  // One subscription, from the attempt to its end; returns when to try again.
  std::optional<Clock::TimePoint> attempt() {
    bool opened = false;
    Clock::TimePoint openedAt;
    Status st = events.FollowEvents(
        stop, [&] { onOpen(openedAt, opened); }, [&](const docker::Event& ev) { onEvent(ev); });
    endFirstAttempt();
    if (stop.Done()) return std::nullopt;  // nothing more is logged after the stop
    logUnlogged();
    if (opened && clock.Now() - openedAt >= options.backoff.stable) wait = options.backoff.first;
    if (!gapLogged) {
      if (opened) {
        Logf("EVENTS: WARNING lost the event stream: {}; reconnecting", st.error());
      } else {
        Logf("EVENTS: WARNING cannot subscribe to container start events: {}; retrying",
             st.error());
      }
      gapLogged = true;
    }
    const Clock::TimePoint next = clock.Now() + wait;
    wait = std::min(wait * 2, options.backoff.longest);
    return next;
  }
};

EventFollower::EventFollower(Context stop, docker::EventStream& events, PassRequests& scheduler,
                             FollowerOptions options)
    : state_(std::make_shared<State>(stop, events, scheduler, std::move(options))),
      worker_(std::make_unique<Worker>(stop, *state_->options.clock,
                                       [s = state_] { return s->attempt(); })) {}

EventFollower::~EventFollower() = default;

void EventFollower::Start() {
  worker_->Start();
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait_for(lock, state_->options.firstWait, [this] { return state_->firstAttemptOver; });
}

}  // namespace corvane::scheduler
