#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "common/clock.h"
#include "common/context.h"

namespace corvane {

// One thread of its own that runs a turn at start, and again whenever it is woken or the time
// the last turn asked for comes, until the stop token ends. A turn returns when the next one is
// due (nothing: only a wake-up brings it). Wakes that come during a turn give one more turn
// after it, so none is lost.
//
// Threads: Wake() may be called from any thread. The thread is detached and shares the state,
// so the Worker may be destroyed while it runs; a turn in progress runs on after the stop, and
// `atEnd` (may be empty) runs on the thread once it has stopped.
class Worker {
 public:
  using Turn = std::function<std::optional<Clock::TimePoint>()>;
  struct State;

  // `clock` must live as long as the process.
  Worker(Context stop, const Clock& clock, Turn turn, std::function<void()> atEnd = {});
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Begins the thread. Called once.
  void Start();
  void Wake();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane
