/*
 * Keeps the pending reasons for a pass as flags and time points, and answers at a given time which
 * are due. Ask records a reason, Due and NextDue read the state without changing it, and
 * PassBegins clears it. PassEnded then sets the next retry, so it has to follow PassBegins, which
 * would otherwise wipe the retry just set.
 */
#include "scheduler/triggers.h"

#include <algorithm>

namespace corvane::scheduler {

Triggers::Triggers(Spells spells, Duration resyncPeriod, Clock::TimePoint start, RetryWaits retry)
    : spells_(spells), retry_(retry), nextRetryWait_(retry.first) {
  if (resyncPeriod > Duration::zero()) resync_.emplace(resyncPeriod, start);
}

void Triggers::Ask(Reason why, Clock::TimePoint now, const std::string& container) {
  switch (why) {
    case Reason::kFileChanged:
      fileChanged_ = true;
      break;
    case Reason::kReload:
      reload_ = true;
      break;
    case Reason::kReconnected:
      reconnected_ = true;
      break;
    case Reason::kStarted:
      if (!firstEvent_) firstEvent_ = now;
      lastEvent_ = now;
      // A network change comes without a name: it still moves the quiet spell but adds nothing to
      // the set.
      if (!container.empty()) started_.insert(container);
      break;
    case Reason::kAttached:
      if (!firstEvent_) firstEvent_ = now;
      break;
    case Reason::kResync:
    case Reason::kRetry:
      break;  // the ticker's own, and PassEnded's
  }
}

std::optional<Clock::TimePoint> Triggers::eventsDue() const {
  if (!firstEvent_) return std::nullopt;
  const Clock::TimePoint ceiling = *firstEvent_ + spells_.ceiling;
  // With a quiet spell of 2 s and a ceiling of 10 s, starts at 0 s and 9 s fall due at 10 s, not
  // 11 s.
  return lastEvent_ ? std::min(*lastEvent_ + spells_.quiet, ceiling) : ceiling;
}

std::set<Reason> Triggers::Due(Clock::TimePoint now) const {
  std::set<Reason> due;
  if (fileChanged_) due.insert(Reason::kFileChanged);
  if (reload_) due.insert(Reason::kReload);
  if (reconnected_) due.insert(Reason::kReconnected);
  if (auto at = eventsDue(); at && *at <= now) due.insert(Reason::kStarted);
  if (resync_ && resync_->NextDue() <= now) due.insert(Reason::kResync);
  if (retryDue_ && *retryDue_ <= now) due.insert(Reason::kRetry);
  return due;
}

void Triggers::Loaded() {
  fileChanged_ = false;
  reload_ = false;
}

std::set<std::string> Triggers::PassBegins(Clock::TimePoint now) {
  fileChanged_ = reload_ = reconnected_ = false;
  firstEvent_.reset();
  lastEvent_.reset();
  // Taken only when due, so a pass begun early for another reason leaves the periodic one pending.
  if (resync_ && resync_->NextDue() <= now) resync_->Take(now);
  retryDue_.reset();
  return std::exchange(started_, {});
}

void Triggers::PassEnded(bool complete, Clock::TimePoint now) {
  if (complete) {
    nextRetryWait_ = retry_.first;
    return;
  }
  retryDue_ = now + nextRetryWait_;
  // With the default waits this gives 5, 10, 20, 40, 80, 160 and then 300 seconds, since 320 is
  // cut to the longest.
  nextRetryWait_ = std::min(nextRetryWait_ * 2, retry_.longest);
}

std::optional<Clock::TimePoint> Triggers::NextDue() const {
  std::optional<Clock::TimePoint> next;
  auto earliest = [&](Clock::TimePoint t) { next = next ? std::min(*next, t) : t; };
  // These reasons have no wait, so the earliest possible time point puts them ahead of every timed
  // one.
  if (fileChanged_ || reload_ || reconnected_) earliest(Clock::TimePoint::min());
  if (auto at = eventsDue()) earliest(*at);
  if (resync_) earliest(resync_->NextDue());
  if (retryDue_) earliest(*retryDue_);
  return next;
}

}  // namespace corvane::scheduler
