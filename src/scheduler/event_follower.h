#pragma once

#include <functional>
#include <memory>

#include "common/context.h"
#include "common/duration.h"
#include "docker/events.h"
#include "scheduler/scheduler.h"

namespace corvane::scheduler {

// Reconnection waits: the first after half a second, doubling up to 30 seconds; a successful
// subscription starts again from the first.
struct Backoff {
  Duration first = std::chrono::milliseconds(500);
  Duration longest = std::chrono::seconds(30);
};

// Follows the Engine's container start events on a thread of its own and turns them into
// requests to the scheduler: a start of a container that the model names asks for a pass, and
// every subscription after a gap (a lost stream, an Engine that was not up) asks for a full pass,
// because events were missed meanwhile. Each change of state is logged once.
//
// Subscribe first, then pass: Start() returns once the first subscription has been accepted or
// has failed (or after `firstWait`), so that a container that starts during the first pass still
// asks for a pass after it. The thread ends when `stop` is cancelled.
class EventFollower {
 public:
  struct State;

  // `events` and `scheduler` must live as long as the process.
  EventFollower(Context stop, docker::EventStream& events, Scheduler& scheduler,
                Backoff backoff = {});
  ~EventFollower();
  EventFollower(const EventFollower&) = delete;
  EventFollower& operator=(const EventFollower&) = delete;

  // Runs on the follower's thread at each reconnection, just before its full pass is asked for.
  // Set before Start().
  void OnReconnected(std::function<void()> hook);
  void Start(Duration firstWait = std::chrono::seconds(5));
  // The first pass has begun: from now on every new subscription asks for a full pass.
  void FirstPassBegun();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::scheduler
