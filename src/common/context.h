#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane {

// A cancellation and deadline token handed down to every request of a pass. The root
// (Background) has no deadline and never ends; a child ends at its deadline, when it is
// cancelled, or when its parent ends. Copies share one token. Safe to use from any thread.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  static Context Background();
  // A child that ends only when cancelled or when its parent ends.
  static Context WithCancel(const Context& parent);
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

  // Ends this context and every context derived from it. Does nothing on the root.
  void Cancel() const;

  bool Done() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // Why the context ended: "context deadline exceeded" or "context canceled"; empty while not.
  std::string Err() const;
  // Blocks until the context ends or `until` comes; returns Done().
  bool WaitUntil(Clock::time_point until) const;
  // Runs `callback` once when the context is cancelled (or its parent ends), on the thread that
  // ends it; at once when it has been cancelled already. For waiters on a condition of their
  // own. A passed deadline alone does not run it.
  void AfterCancel(std::function<void()> callback) const;

  struct State;

 private:
  static Context child(const Context& parent, std::optional<Clock::time_point> deadline);
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvane
