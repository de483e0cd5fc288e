#include "watcher/watcher.h"

#include <optional>
#include <utility>

#include "common/log.h"
#include "common/ticker.h"
#include "common/worker.h"
#include "watcher/file_hash.h"
#include "watcher/stamped_hash.h"

namespace corvane::watcher {

// Shared by the FileWatcher and its worker, so that either may outlive the other.
struct FileWatcher::State {
  std::string path;
  Duration period;
  // The digest last seen; empty until one has been taken. Written by Start() before the worker
  // begins, then by the worker alone.
  std::string lastHash;
  // Reads the file only when its stats changed, so an idle poll costs a few stat calls.
  StampedHash hasher{hashFile};
  std::function<void()> onChange;
  Context stopCh = Context::Background();  // a child of the daemon's stop token
  const Clock* clock = nullptr;
  std::optional<Ticker> ticker;  // made by the worker's first turn

  // One turn of the worker: the first makes the ticker, each later one serves a due tick.
  std::optional<Clock::TimePoint> turn() {
    if (!ticker) {
      ticker.emplace(period, clock->Now());
      Logf("WATCHER: started watching {} every {}", path, FormatDuration(period));
      return ticker->NextDue();
    }
    // All ticks that fell due while the callback ran count as one.
    ticker->Take(std::max(clock->Now(), ticker->NextDue()));
    check();
    return ticker->NextDue();
  }

  void check() {
    Result<std::string> digest = hasher.Digest(path);
    if (!digest.ok()) {
      Logf("WATCHER: failed to hash {}: {}", path, digest.error());
      return;
    }
    if (digest.value() == lastHash) return;
    Logf("WATCHER: detected change in {}", path);
    lastHash = std::move(digest).value();
    if (onChange) onChange();
  }
};

FileWatcher::FileWatcher(std::shared_ptr<State> state, std::unique_ptr<Worker> worker)
    : state_(std::move(state)), worker_(std::move(worker)) {}

FileWatcher::~FileWatcher() {
  // A watcher dropped while its worker runs lets the worker wind down on its own.
  state_->stopCh.Cancel();
}

void FileWatcher::Start() {
  Result<std::string> digest = state_->hasher.Digest(state_->path);
  if (digest.ok()) {
    state_->lastHash = std::move(digest).value();
  } else {
    Logf("WATCHER: initial hash computation failed for {}: {}", state_->path, digest.error());
  }
  worker_->Start();
}

void FileWatcher::Stop() { state_->stopCh.Cancel(); }

std::unique_ptr<FileWatcher> NewFileWatcher(std::string path, Duration period,
                                            std::function<void()> onChange, const Context& stop,
                                            const Clock& clock) {
  auto state = std::make_shared<FileWatcher::State>();
  state->stopCh = Context::WithCancel(stop);
  state->path = std::move(path);
  state->period = period;
  state->onChange = std::move(onChange);
  state->clock = &clock;
  auto worker = std::make_unique<Worker>(
      state->stopCh, clock, [state] { return state->turn(); },
      [state] { Logf("WATCHER: stopped watching {}", state->path); });
  return std::make_unique<FileWatcher>(std::move(state), std::move(worker));
}

}  // namespace corvane::watcher
