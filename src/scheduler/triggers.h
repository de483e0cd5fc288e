#pragma once

#include <optional>
#include <set>
#include <string>

#include "common/clock.h"
#include "common/duration.h"
#include "common/ticker.h"

namespace corvane::scheduler {

// Why a pass is wanted.
enum class Reason {
  kFileChanged,  // the watcher saw a new content: load it first
  kReload,       // SIGHUP: load the file again, and pass even when it does not load
  kStarted,      // a named container started, or a network was made or removed (after a quiet
                 // spell)
  kAttached,     // a container was detached from a network of the model: part of the same
                 // burst, but waits for the ceiling unless a start comes
  kReconnected,  // the event stream came back after a gap
  kResync,       // the periodic resync came
  kRetry,        // the last pass left steps undone (after a wait that grows while it goes on)
};

struct Spells {
  Duration quiet;    // after the latest event of a burst
  Duration ceiling;  // after the first event of a burst, however long it lasts
};

// The waits before a pass that tries again what the pass before it left undone: the first,
// doubled after each further such pass up to the longest, and the first again after a pass that
// did everything.
struct RetryWaits {
  Duration first = std::chrono::seconds(5);
  Duration longest = std::chrono::minutes(5);
};

// The pending reasons for a pass and when each falls due; the worker's memory, with time passed
// in so that it can be played through without waiting. A reason stays pending until a pass
// that covers it begins: every pass is a full pass, so a pass that begins covers every reason
// asked for before it. Events are due a quiet spell after the latest, but never later than the
// ceiling after the first of the burst. Detachments alone wait for the ceiling: a container's
// own restart brings one just before its start event, whose pass should place it first.
// Not thread-safe: the scheduler holds its lock.
class Triggers {
 public:
  // `resyncPeriod` zero: no periodic pass.
  Triggers(Spells spells, Duration resyncPeriod, Clock::TimePoint start, RetryWaits retry = {});

  // `container` (may be empty) is the started container's name, kept until the pass.
  void Ask(Reason why, Clock::TimePoint now, const std::string& container = "");

  // The reasons due at `now`; empty when nothing is.
  std::set<Reason> Due(Clock::TimePoint now) const;
  // The file has been loaded (or failed to): the reasons to load it are served, and no other.
  void Loaded();
  // A pass begins at `now`: every pending reason is served. Returns the containers whose starts
  // it covers.
  std::set<std::string> PassBegins(Clock::TimePoint now);
  // A pass that ended at `now` left steps undone (`complete` false), or did them all.
  void PassEnded(bool complete, Clock::TimePoint now);
  // When the next reason falls due; nothing when none is pending.
  std::optional<Clock::TimePoint> NextDue() const;

 private:
  std::optional<Clock::TimePoint> eventsDue() const;

  Spells spells_;
  std::optional<Ticker> resync_;
  bool fileChanged_ = false;
  bool reload_ = false;
  bool reconnected_ = false;
  std::optional<Clock::TimePoint> firstEvent_;  // of the pending burst
  std::optional<Clock::TimePoint> lastEvent_;   // its latest start or network change
  std::set<std::string> started_;
  RetryWaits retry_;
  Duration nextRetryWait_;
  std::optional<Clock::TimePoint> retryDue_;
};

}  // namespace corvane::scheduler
