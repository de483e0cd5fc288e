/*
 * Implements cancellation as a tree of shared states: a parent holds weak pointers to its
 * children, and ending a state passes the reason down and then runs its callbacks. No timer
 * watches deadlines; a passed one takes effect when Done, Err or WaitUntil calls check(). Each
 * state's mutex guards err, children and afterCancel, while the deadline is set before the state
 * is shared and read without a lock.
 */
#include "common/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace corvane {

struct Context::State {
  bool cancellable = false;
  std::optional<Clock::time_point> deadline;  // already the earliest of the ancestors'
  std::mutex mu;
  std::condition_variable cv;
  std::string err;  // set once, when the context ends
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::function<void()>> afterCancel;

  // Ends this state and its children with `why`, unless it has ended already.
  void end(const std::string& why) {
    // Both lists are taken out under the lock and used after it is released, so a callback may
    // call Err() or AfterCancel() on this context without deadlocking.
    std::vector<std::shared_ptr<State>> kids;
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!err.empty()) return;
      err = why;
      for (auto& w : children) {
        if (auto k = w.lock()) kids.push_back(std::move(k));
      }
      children.clear();
      callbacks.swap(afterCancel);
    }
    cv.notify_all();
    for (auto& k : kids) k->end(why);
    for (auto& c : callbacks) c();
  }

  // The reason the context has ended, or empty. Notices a passed deadline.
  std::string check() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!err.empty()) return err;
      if (!deadline || Clock::now() < *deadline) return "";
    }
    end("context deadline exceeded");
    // Another thread may have ended the state between the two locks, so the stored reason is read
    // back: a cancel that came first wins.
    std::lock_guard<std::mutex> lock(mu);
    return err;
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel(const Context& parent) {
  return child(parent, parent.state_->deadline);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  return child(parent,
               parent.state_->deadline ? std::min(deadline, *parent.state_->deadline) : deadline);
}

Context Context::child(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<State>();
  s->cancellable = true;
  s->deadline = deadline;
  State& p = *parent.state_;
  if (p.cancellable) {
    std::unique_lock<std::mutex> lock(p.mu);
    // Tested under the lock that end() takes, so a new child either sees the reason here or is
    // listed before end() collects the children.
    if (!p.err.empty()) {
      std::string why = p.err;
      lock.unlock();
      s->end(why);
    } else {
      // Drops children that no longer exist, so a long-lived parent does not gather dead entries.
      std::erase_if(p.children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      p.children.push_back(s);
    }
  }
  return Context(std::move(s));
}

Context Context::WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::Cancel() const {
  if (state_->cancellable) state_->end("context canceled");
}

bool Context::Done() const { return !state_->check().empty(); }

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::string Context::Err() const { return state_->check(); }

bool Context::WaitUntil(Clock::time_point until) const {
  State& s = *state_;
  // With until 10 s away and the deadline 4 s away, the wait lasts at most 4 s, and Done() then
  // records the expiry.
  Clock::time_point limit = s.deadline ? std::min(until, *s.deadline) : until;
  {
    std::unique_lock<std::mutex> lock(s.mu);
    s.cv.wait_until(lock, limit, [&] { return !s.err.empty(); });
  }
  return Done();
}

void Context::AfterCancel(std::function<void()> callback) const {
  State& s = *state_;
  if (!s.cancellable) return;  // the root never ends
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Checked and queued under one lock, so the callback is either left to end() or run below,
    // never both.
    if (s.err.empty()) {
      s.afterCancel.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

}  // namespace corvane
