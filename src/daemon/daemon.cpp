#include "daemon/daemon.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/context.h"
#include "common/log.h"
#include "common/process.h"
#include "config/config.h"
#include "config/key_report.h"
#include "conntrack/conntrack.h"
#include "daemon/memory_return.h"
#include "daemon/pass_report.h"
#include "daemon/refusal.h"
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
  // The conntrack runs have a runner of their own with the Manager's time limit, so that one
  // that hangs cannot hold up every later pass; the stop kills them as it kills the Manager's.
  SystemProcessRunner conntrackRunner{iptables::kRunTimeLimit};
  std::unique_ptr<conntrack::ConntrackProgram> connections;
  std::unique_ptr<firewall::Orchestrator> orchestrator;
  // The one stop token: it ends the watcher, the event follower and the scheduler's waits.
  Context stop = Context::WithCancel(Context::Background());
  // A pass is never cancelled: at stop the process ends under it, as it always has.
  Context passCtx = Context::Background();
  std::unique_ptr<scheduler::Scheduler> passes;
  std::unique_ptr<scheduler::EventFollower> events;
  std::unique_ptr<watcher::FileWatcher> fileWatcher;
  std::unique_ptr<notify::ServiceNotifier> notifier;
  // On the thread that runs the passes:
  PassProgress progress{SteadyClock()};
  std::string lastPassStatus;      // the status after the latest pass
  std::optional<Error> refused;    // why the latest load failed, until one succeeds
  std::atomic<bool> ready{false};  // READY=1 sent: start-up no longer needs its time extended
};

// How much longer start-up may take from each progress report of the first pass on: more than
// any one step of a pass can take (an iptables run's 60 s limit).
constexpr Duration kStartExtension = std::chrono::seconds(90);

// Tells the service manager; a failure is logged and changes nothing else.
void notifyManager(const Status& sent) {
  if (!sent) Logf("MAIN: WARNING {}", sent.error());
}

// The status line: the last pass's, after the refusal of the file while it lasts.
void sendStatus(Daemon& d) {
  notifyManager(d.notifier->SetStatus(d.refused ? RefusedStatus(*d.refused, d.lastPassStatus)
                                                : d.lastPassStatus));
}

// A long pass says how far it is, in the log and the status; during start-up it also moves
// the service manager's start time limit on.
void reportProgress(Daemon& d, std::string_view phase, size_t done, size_t total) {
  std::optional<std::string> progress = d.progress.Step(phase, done, total);
  if (!progress) return;
  Logf("MAIN: {}", *progress);
  if (!d.ready.load()) notifyManager(d.notifier->ExtendTimeout(kStartExtension));
  notifyManager(d.notifier->SetStatus(*progress));
}

// Every load after start: a refused file is logged at err, and the status says so.
void loadOutcome(Daemon& d, const Status& loaded) {
  if (loaded) {
    d.refused.reset();
    return;
  }
  Logf("MAIN: {}", ReloadRefusal(d.configPath, loaded.error()));
  d.refused = loaded.error();
  sendStatus(d);
}

// One pass, its summary, and its outcome in the service manager's status line.
void runPass(Daemon& d, const config::ConfigPtr& model, const std::set<std::string>& started) {
  const auto began = std::chrono::steady_clock::now();
  d.progress.Begin();
  const int failed = d.orchestrator->ReconcileAll(d.passCtx, model, started);
  const Duration took = std::chrono::steady_clock::now() - began;
  Logf("MAIN: {}", FormatPassSummary(d.orchestrator->RulesLastPass(), failed, took));
  std::string status = notify::FormatPassStatus(std::chrono::system_clock::now(), took, failed);
  // `systemctl status` shows what keeps every policy from working, not only the count.
  if (std::string problem = d.orchestrator->EngineProblem(); !problem.empty()) {
    status += "; ERROR " + problem;
  }
  if (const std::string& problem = d.orchestrator->FlavourProblem(); !problem.empty()) {
    status += "; ERROR " + problem;
  }
  d.lastPassStatus = std::move(status);
  sendStatus(d);
  ReturnMemoryAfterPass(d.orchestrator->RulesLastPass());
  d.passes->PassEnded(!d.orchestrator->LastPassIncomplete());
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
  Duration passDeadline = getPassDeadline();
  Logf("MAIN: pass deadline = {}", FormatDuration(passDeadline));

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
    Logf("MAIN: {}", StartRefusal(d->configPath, cfg.error()));
    return 1;
  }
  // Own chains take the place of both ways of keeping rules in the shared chains.
  firewall::Orchestrator::RuleApply ruleApply =
      ownChains ? firewall::Orchestrator::RuleApply::kOwnChains
      : batch   ? firewall::Orchestrator::RuleApply::kBatch
                : firewall::Orchestrator::RuleApply::kPerRule;
  d->connections =
      std::make_unique<conntrack::ConntrackProgram>(d->conntrackRunner, options.conntrackPrograms);
  d->orchestrator = firewall::NewOrchestrator(*d->dockerClient, *d->iptablesMgr, cfg.value(),
                                              ruleApply, nullptr, d->connections.get());
  d->orchestrator->SetProgress([d](std::string_view phase, size_t done, size_t total) {
    reportProgress(*d, phase, done, total);
  });
  d->orchestrator->SetPassDeadline(passDeadline, SteadyClock());
  d->notifier = notify::NewSystemdNotifier();
  d->passes = std::make_unique<scheduler::Scheduler>(
      d->stop, cfg.value(), [d] { return loadFile(d->configPath); },
      [d](const config::ConfigPtr& m, const std::set<std::string>& started) {
        runPass(*d, m, started);
      },
      scheduler::Options{.resyncPeriod = resyncPeriod});
  d->passes->SetLoadOutcome([d](const Status& loaded) { loadOutcome(*d, loaded); });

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
  d->ready.store(true);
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
  d->conntrackRunner.KillAll();
  Logf("MAIN: shutdown complete");
  static_cast<void>(d->dockerClient->Close());  // its result does not change the exit
  return 0;
}

}  // namespace corvane::daemon
