#include "watcher/watcher.h"

#include <thread>
#include <utility>

#include "common/log.h"
#include "watcher/file_hash.h"

namespace corvane::watcher {

// Shared by the FileWatcher and its worker, so that either may outlive the other.
struct FileWatcher::State {
  std::string path;
  Duration period;
  // The digest last seen; empty until one has been taken. Written by Start() before the worker
  // begins, then by the worker alone.
  std::string lastHash;
  std::function<void()> onChange;
  Context stopCh = Context::Background();  // a child of the daemon's stop token
  std::function<void(Duration)> tickHook;
};

namespace {

void runWorker(std::shared_ptr<FileWatcher::State> s) {
  Ticker ticker(s->period);
  Logf("WATCHER: started watching {} every {}", s->path, FormatDuration(s->period));
  while (WaitForTickOrStop(ticker, s->stopCh) == Wake::kTick) {
    if (s->tickHook) s->tickHook(Clock::now() - ticker.Start());
    Result<std::string> digest = hashFile(s->path);
    if (!digest.ok()) {
      Logf("WATCHER: failed to hash {}: {}", s->path, digest.error());
      continue;
    }
    if (digest.value() == s->lastHash) continue;
    Logf("WATCHER: detected change in {}", s->path);
    s->lastHash = std::move(digest).value();
    if (s->onChange) s->onChange();
  }
  Logf("WATCHER: stopped watching {}", s->path);
  // The ticker stops with this scope.
}

}  // namespace

FileWatcher::~FileWatcher() {
  // A watcher dropped while its worker runs lets the worker wind down on its own.
  state_->stopCh.Cancel();
}

void FileWatcher::Start() {
  Result<std::string> digest = hashFile(state_->path);
  if (digest.ok()) {
    state_->lastHash = std::move(digest).value();
  } else {
    Logf("WATCHER: initial hash computation failed for {}: {}", state_->path, digest.error());
  }
  std::thread(runWorker, state_).detach();
}

void FileWatcher::Stop() { state_->stopCh.Cancel(); }

void FileWatcher::SetTickHook(std::function<void(Duration)> hook) {
  state_->tickHook = std::move(hook);
}

std::unique_ptr<FileWatcher> NewFileWatcher(std::string path, Duration period,
                                            std::function<void()> onChange, const Context& stop) {
  auto state = std::make_shared<FileWatcher::State>();
  state->stopCh = Context::WithCancel(stop);
  state->path = std::move(path);
  state->period = period;
  state->onChange = std::move(onChange);
  return std::make_unique<FileWatcher>(std::move(state));
}

}  // namespace corvane::watcher
