#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/context.h"
#include "common/duration.h"
#include "common/worker.h"

namespace corvane::watcher {

// Notices changes of one file's content and then calls a callback. One worker thread stats the
// file once every period and, when its stats differ from those at the last digest (see
// StampedHash), reads the whole file, takes its MD5 digest and compares it with the digest it saw
// last; times, size and identity only decide whether to read, so a touch or a copy with the same
// bytes is no change. The digest is recorded before the callback runs, so a content is acted on
// once.
//
// Threads: Start() and Stop() come from the owner's thread; the callback runs on the worker, one
// call at a time, and must not throw. Stop() is safe while the worker waits, hashes or is inside
// the callback, and never waits for it.
//
// Lifetime: the worker is detached and shares the watcher's state through a shared_ptr, so the
// state lives as long as either side needs it. Destroying the FileWatcher ends its stop token
// and returns at once, without joining; so does the process ending while the worker runs (the
// daemon returns from main without waiting for it). What the callback itself refers to must
// stay valid while the worker may still call it; that is the owner's business.
class FileWatcher {
 public:
  struct State;

  // Use NewFileWatcher.
  FileWatcher(std::shared_ptr<State> state, std::unique_ptr<Worker> worker);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Takes the initial digest on the calling thread (logging when it cannot), begins the worker
  // and returns without waiting for it. Called once.
  void Start();

  // Ends the watcher's stop token and returns at once. The worker finishes what it is doing (a
  // callback included), logs its stop line and ends. Called at most once; never restarted.
  void Stop();

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<Worker> worker_;
};

// A watcher of `path` every `period` (which must be positive) that calls `onChange` on each
// change of content; `onChange` may be empty, and then a change is only logged. The worker also
// stops when `stop` ends (the daemon's stop token). Ticks are read and waited for on `clock`,
// which must live as long as the process. Touches no file and starts nothing.
std::unique_ptr<FileWatcher> NewFileWatcher(std::string path, Duration period,
                                            std::function<void()> onChange,
                                            const Context& stop = Context::Background(),
                                            const Clock& clock = SteadyClock());

}  // namespace corvane::watcher
