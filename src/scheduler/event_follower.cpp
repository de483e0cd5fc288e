#include "scheduler/event_follower.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/log.h"

namespace corvane::scheduler {

struct EventFollower::State {
  Context stop;
  docker::EventStream& events;
  Scheduler& scheduler;
  Backoff backoff;
  std::function<void()> onReconnected;  // set before the thread starts

  std::mutex mu;
  std::condition_variable cv;
  bool firstAttemptOver = false;  // guarded by mu
  bool firstPassBegun = false;    // guarded by mu

  State(Context s, docker::EventStream& e, Scheduler& sch, Backoff b)
      : stop(std::move(s)), events(e), scheduler(sch), backoff(b) {}

  void endFirstAttempt() {
    {
      std::lock_guard<std::mutex> lock(mu);
      firstAttemptOver = true;
    }
    cv.notify_all();
  }

  bool passBegun() {
    std::lock_guard<std::mutex> lock(mu);
    return firstPassBegun;
  }

  void onEvent(const docker::ContainerEvent& ev) {
    if (ev.action != "start" || !scheduler.Names(ev.name, ev.id)) return;
    Logf("EVENTS: container {} started, pass requested", ev.name.empty() ? ev.id : ev.name);
    scheduler.ContainerStarted();
  }

  void run() {
    Duration wait = backoff.first;
    bool gapLogged = false;  // the current gap in the stream has had its line
    for (;;) {
      bool opened = false;
      Status st = events.FollowContainerStarts(
          stop,
          [&] {
            opened = true;
            gapLogged = false;
            wait = backoff.first;
            if (passBegun()) {
              Logf("EVENTS: subscribed to container start events, running a full pass");
              if (onReconnected) onReconnected();
              scheduler.Reconnected();
            } else {
              Logf("EVENTS: subscribed to container start events");
            }
            endFirstAttempt();
          },
          [&](const docker::ContainerEvent& ev) { onEvent(ev); });
      endFirstAttempt();
      if (stop.Done()) return;
      if (!gapLogged) {
        if (opened) {
          Logf("EVENTS: WARNING lost the event stream: {}; reconnecting", st.error());
        } else {
          Logf("EVENTS: WARNING cannot subscribe to container start events: {}; retrying",
               st.error());
        }
        gapLogged = true;
      }
      if (stop.WaitUntil(std::chrono::steady_clock::now() + wait)) return;
      wait = std::min(wait * 2, backoff.longest);
    }
  }
};

EventFollower::EventFollower(Context stop, docker::EventStream& events, Scheduler& scheduler,
                             Backoff backoff)
    : state_(std::make_shared<State>(std::move(stop), events, scheduler, backoff)) {}

EventFollower::~EventFollower() = default;

void EventFollower::OnReconnected(std::function<void()> hook) {
  state_->onReconnected = std::move(hook);
}

void EventFollower::Start(Duration firstWait) {
  std::thread([s = state_] { s->run(); }).detach();
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait_for(lock, firstWait, [this] { return state_->firstAttemptOver; });
}

void EventFollower::FirstPassBegun() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->firstPassBegun = true;
}

}  // namespace corvane::scheduler
