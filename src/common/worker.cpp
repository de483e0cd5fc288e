#include "common/worker.h"

#include <thread>

namespace corvane {

struct Worker::State {
  Context stop;
  const Clock& clock;
  Turn turn;
  std::function<void()> atEnd;

  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;  // guarded by mu

  State(Context s, const Clock& c, Turn t, std::function<void()> e)
      : stop(std::move(s)), clock(c), turn(std::move(t)), atEnd(std::move(e)) {}

  void wake() {
    {
      std::lock_guard<std::mutex> lock(mu);
      woken = true;
    }
    cv.notify_all();
  }

  void run() {
    while (!stop.Done()) {
      const std::optional<Clock::TimePoint> due = turn();
      std::unique_lock<std::mutex> lock(mu);
      // The stop sets `woken` too (see the constructor), so no end of the stop is missed here.
      while (!woken && (!due || clock.Now() < *due)) {
        clock.WaitUntil(lock, cv, due.value_or(Clock::TimePoint::max()));
      }
      woken = false;
    }
    if (atEnd) atEnd();
  }
};

Worker::Worker(Context stop, const Clock& clock, Turn turn, std::function<void()> atEnd)
    : state_(std::make_shared<State>(std::move(stop), clock, std::move(turn), std::move(atEnd))) {
  // The stop wakes the wait; the state outlives the Worker while the thread runs.
  std::weak_ptr<State> weak = state_;
  state_->stop.AfterCancel([weak] {
    if (auto s = weak.lock()) s->wake();
  });
}

Worker::~Worker() = default;

void Worker::Start() {
  std::thread([s = state_] { s->run(); }).detach();
}

void Worker::Wake() { state_->wake(); }

}  // namespace corvane
