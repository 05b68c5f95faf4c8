#include "cmd/run.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

#include "framework/core/core.hpp"
#include "toolkit/cron/mgr.hpp"

namespace tavri::cmd {
namespace {

// Blocks SIGINT and SIGTERM in every thread created from now on, so that the
// main thread alone receives them through sigwait.
sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

}  // namespace

Error Run(const std::string& config_file) {
  const sigset_t stop_signals = blockStopSignals();

  auto core = framework::Core::New(config_file);
  toolkit::Config& root = core->Root();
  root.SetEnvKeyReplacer(".", "_");
  if (*kEnvPrefix) root.SetEnvPrefix(kEnvPrefix);
  root.AutomaticEnv();

  if (Error err = framework::CheckRequiredSections(root)) return err;

  try {
    auto app_log = core->Logger("app");
    // The named jobs of the service (firmware check, analytics, backups).
    toolkit::cron::Mgr scheduler(app_log);
    app_log->Info("Started!");

    int sig = 0;
    sigwait(&stop_signals, &sig);
    app_log->Info("Received signal {}, stopping", sig == SIGINT ? "SIGINT" : "SIGTERM");
  } catch (const toolkit::ConfigError& e) {
    return Error::New(e.what());
  }
  return {};
}

}  // namespace tavri::cmd
