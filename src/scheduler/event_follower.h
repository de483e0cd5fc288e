#pragma once

#include <functional>
#include <memory>

#include "common/clock.h"
#include "common/context.h"
#include "common/duration.h"
#include "docker/events.h"
#include "scheduler/scheduler.h"

namespace corvane::scheduler {

// Reconnection waits: the first after half a second, doubling up to 30 seconds. Only a
// subscription that stayed up for `stable` starts again from the first, so a stream that
// breaks as soon as it opens is retried no faster than a refused one.
struct Backoff {
  Duration first = std::chrono::milliseconds(500);
  Duration longest = std::chrono::seconds(30);
  Duration stable = std::chrono::seconds(10);
};

struct FollowerOptions {
  Backoff backoff;
  // How long Start() waits for the first subscription to be accepted or to fail.
  Duration firstWait = std::chrono::seconds(5);
  const Clock* clock = &SteadyClock();  // must live as long as the process
  // Runs on the follower's thread each time the Engine has accepted a subscription, the first
  // included, before its events are read: the place for reads that must follow every
  // reconnection. May be empty.
  std::function<void()> onSubscribed;
};

// Follows the Engine's events on a thread of its own and turns them into requests to the
// scheduler: a start of a container that the model names asks for a pass, and so does every
// network created or destroyed (whichever network: Docker moves its own rules when it makes
// one), and every container disconnected from a network of the model (which may take an
// address of the file away). Connections ask for nothing: every pass that attaches a container
// would otherwise ask for the next. Every
// subscription after a gap (a lost stream, an Engine that was not up) asks for a full pass, because
// events were missed meanwhile. Each change of state is logged once; an event's line at most once
// per pass, and the rest as a count.
//
// Start() returns once the first subscription has been accepted or has failed (or after
// `firstWait`). The thread ends when `stop` is cancelled.
class EventFollower {
 public:
  struct State;

  // `events` and `scheduler` must live as long as the process.
  EventFollower(Context stop, docker::EventStream& events, PassRequests& scheduler,
                FollowerOptions options = {});
  ~EventFollower();
  EventFollower(const EventFollower&) = delete;
  EventFollower& operator=(const EventFollower&) = delete;

 private:
  friend class Scheduler;  // starts it, in the start-up's one order
  void Start();

  std::shared_ptr<State> state_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace corvane::scheduler
