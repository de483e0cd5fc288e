#include "daemon/daemon.h"

#include <chrono>
#include <csignal>
#include <memory>
#include <set>
#include <string>

#include "common/context.h"
#include "common/log.h"
#include "config/config.h"
#include "config/key_report.h"
#include "daemon/settings.h"
#include "daemon/signals.h"
#include "docker/client.h"
#include "firewall/firewall.h"
#include "notify/notifier.h"
#include "scheduler/event_follower.h"
#include "scheduler/scheduler.h"
#include "watcher/watcher.h"

namespace corvane::daemon {
namespace {

// The objects that live to the end of the process. Worker threads may still be inside a pass
// when the main thread stops, so they are never destroyed: the process ends under them.
struct Daemon {
  std::string configPath;
  std::unique_ptr<docker::Client> dockerClient;
  std::unique_ptr<iptables::Manager> iptablesMgr;
  std::unique_ptr<firewall::Orchestrator> orchestrator;
  // The one stop token: it ends the watcher, the event follower and the scheduler's waits.
  Context stop = Context::WithCancel(Context::Background());
  // A pass is never cancelled: at stop the process ends under it, as it always has.
  Context passCtx = Context::Background();
  std::unique_ptr<scheduler::Scheduler> passes;
  std::unique_ptr<scheduler::EventFollower> events;
  std::unique_ptr<watcher::FileWatcher> fileWatcher;
  std::unique_ptr<notify::ServiceNotifier> notifier;
};

// Tells the service manager; a failure is logged and changes nothing else.
void notifyManager(const Status& sent) {
  if (!sent) Logf("MAIN: WARNING {}", sent.error());
}

// One pass, and its outcome in the service manager's status line.
void runPass(Daemon& d, const config::ConfigPtr& model, const std::set<std::string>& started) {
  const auto began = std::chrono::steady_clock::now();
  const int failed = d.orchestrator->ReconcileAll(d.passCtx, model, started);
  std::string status = notify::FormatPassStatus(std::chrono::system_clock::now(),
                                                std::chrono::steady_clock::now() - began, failed);
  // `systemctl status` shows what keeps every policy from working, not only the count.
  if (std::string problem = d.orchestrator->EngineProblem(); !problem.empty()) {
    status += "; ERROR " + problem;
  }
  notifyManager(d.notifier->SetStatus(status));
}

// Load, with a WARNING for each thing in the file that the decoder or the pass passes over in
// silence: a misspelt key leaves its field empty, a repeated one overwrites, a nat other than
// dnat places nothing.
Result<config::ConfigPtr> loadFile(const std::string& path) {
  Result<config::NotedConfig> loaded = config::LoadNoted(path);
  if (!loaded) return loaded.error();
  std::vector<std::string> notes = loaded.value().keyNotes;
  for (std::string& note : config::ReportNat(*loaded.value().model)) notes.push_back(note);
  for (const std::string& note : notes) Logf("MAIN: WARNING {}: {}", path, note);
  return loaded.value().model;
}

}  // namespace

int Run(const Options& options) {
  Logf("MAIN: starting corvane firewall container manager");
  auto* d = new Daemon();  // never freed: see Daemon
  d->configPath = getConfigPath();
  Duration watchPeriod = getWatchPeriod();
  bool debug = getDebug();
  Logf("MAIN: config path = {}", d->configPath);
  Logf("MAIN: watch period = {}", FormatDuration(watchPeriod));
  Logf("MAIN: debug = {}", debug);
  bool watchEvents = getWatchDockerEvents();
  Logf("MAIN: watch docker events = {}", watchEvents);
  Duration resyncPeriod = getResyncPeriod();
  Logf("MAIN: resync period = {}",
       resyncPeriod > Duration::zero() ? FormatDuration(resyncPeriod) : std::string("off"));
  bool batch = getIptablesBatch();
  Logf("MAIN: iptables batch = {}", batch);
  bool ownChains = getIptablesOwnChains();
  Logf("MAIN: iptables own chains = {}", ownChains);

  // SIGHUP is taken from here on, so that it never ends the daemon; one that comes during
  // start-up asks for a pass once the first has run.
  SignalWaiter signals;

  // No thread has started yet, as the client's library set-up requires.
  Result<std::unique_ptr<docker::Client>> client = docker::Client::NewClient();
  if (!client.ok()) {
    Logf("MAIN: failed to create Docker client: {}", client.error());
    return 1;
  }
  d->dockerClient = std::move(client).value();
  if (std::optional<std::string> warning = dockerTransportWarning()) Logf("{}", *warning);

  d->iptablesMgr = iptables::NewManager(debug, options.programs);

  Result<config::ConfigPtr> cfg = loadFile(d->configPath);
  if (!cfg.ok()) {
    Logf("MAIN: failed to load initial config: {}", cfg.error());
    return 1;
  }
  // Own chains take the place of both ways of keeping rules in the shared chains.
  firewall::Orchestrator::RuleApply ruleApply =
      ownChains ? firewall::Orchestrator::RuleApply::kOwnChains
      : batch   ? firewall::Orchestrator::RuleApply::kBatch
                : firewall::Orchestrator::RuleApply::kPerRule;
  d->orchestrator =
      firewall::NewOrchestrator(*d->dockerClient, *d->iptablesMgr, cfg.value(), ruleApply);
  d->notifier = notify::NewSystemdNotifier();
  d->passes = std::make_unique<scheduler::Scheduler>(
      d->stop, cfg.value(), [d] { return loadFile(d->configPath); },
      [d](const config::ConfigPtr& m, const std::set<std::string>& started) {
        runPass(*d, m, started);
      },
      scheduler::Options{.resyncPeriod = resyncPeriod});

  if (watchEvents) {
    scheduler::FollowerOptions options;
    // An Engine that came back may have restarted with another firewall backend.
    options.onSubscribed = [d] { d->orchestrator->EngineReconnected(); };
    d->events = std::make_unique<scheduler::EventFollower>(d->stop, *d->dockerClient, *d->passes,
                                                           std::move(options));
  }
  d->passes->Start(d->events.get());

  d->fileWatcher = watcher::NewFileWatcher(
      d->configPath, watchPeriod, [d] { d->passes->FileChanged(); }, d->stop);
  d->fileWatcher->Start();

  signals.TakeOverStopSignals();
  notifyManager(d->notifier->Ready());
  int signal;
  while ((signal = signals.Wait()) == SIGHUP) {
    Logf("MAIN: received signal {}, reloading and reconciling", SignalName(signal));
    d->passes->Reload();
  }
  Logf("MAIN: received signal {}, shutting down", SignalName(signal));
  notifyManager(d->notifier->Stopping());
  d->stop.Cancel();
  d->iptablesMgr->StopChildren();  // an iptables run that waits on the lock ends with the daemon
  Logf("MAIN: shutdown complete");
  static_cast<void>(d->dockerClient->Close());  // its result does not change the exit
  return 0;
}

}  // namespace corvane::daemon
