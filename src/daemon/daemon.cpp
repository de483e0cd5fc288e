#include "daemon/daemon.h"

#include <memory>
#include <string>

#include "common/context.h"
#include "common/log.h"
#include "config/config.h"
#include "daemon/settings.h"
#include "daemon/signals.h"
#include "docker/client.h"
#include "firewall/firewall.h"
#include "watcher/watcher.h"

namespace corvane::daemon {
namespace {

// The objects that live to the end of the process. The watcher's worker may still be inside a
// pass when the main thread stops, so they are never destroyed: the process ends under them.
struct Daemon {
  std::string configPath;
  std::unique_ptr<docker::Client> dockerClient;
  std::unique_ptr<iptables::Manager> iptablesMgr;
  std::unique_ptr<firewall::Orchestrator> orchestrator;
  Context ctx = Context::Background();
  std::unique_ptr<watcher::FileWatcher> fileWatcher;
};

// Loads the file again and, when it loads, runs a full pass with it. Runs on the worker.
void onChange(Daemon& d) {
  Logf("MAIN: config file change detected, reloading and reconciling");
  Result<config::ConfigPtr> newCfg = config::Load(d.configPath);
  if (!newCfg.ok()) {
    Logf("MAIN: failed to reload config: {}", newCfg.error());
    return;
  }
  d.orchestrator->ReconcileAll(d.ctx, newCfg.value());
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
  bool batch = getIptablesBatch();
  Logf("MAIN: iptables batch = {}", batch);

  // No thread has started yet, as the client's library set-up requires.
  Result<std::unique_ptr<docker::Client>> client = docker::Client::NewClient();
  if (!client.ok()) {
    Logf("MAIN: failed to create Docker client: {}", client.error());
    return 1;
  }
  d->dockerClient = std::move(client).value();

  d->iptablesMgr = iptables::NewManager(debug, options.programs);

  Result<config::ConfigPtr> cfg = config::Load(d->configPath);
  if (!cfg.ok()) {
    Logf("MAIN: failed to load initial config: {}", cfg.error());
    return 1;
  }
  d->orchestrator = firewall::NewOrchestrator(*d->dockerClient, *d->iptablesMgr, cfg.value(),
                                              batch ? firewall::Orchestrator::RuleApply::kBatch
                                                    : firewall::Orchestrator::RuleApply::kPerRule);
  d->orchestrator->ReconcileAll(d->ctx, cfg.value());

  d->fileWatcher = watcher::NewFileWatcher(d->configPath, watchPeriod, [d] { onChange(*d); });
  d->fileWatcher->Start();

  SignalWaiter signals;
  int signal = signals.Wait();
  Logf("MAIN: received signal {}, shutting down", SignalName(signal));
  d->fileWatcher->Stop();
  Logf("MAIN: shutdown complete");
  static_cast<void>(d->dockerClient->Close());  // its result does not change the exit
  return 0;
}

}  // namespace corvane::daemon
