#include "cmd/run.hpp"

#include <pthread.h>

#include <csignal>
#include <fstream>

#include "api/info.hpp"
#include "api/routes.hpp"
#include "framework/app/application.hpp"
#include "framework/core/core.hpp"
#include "framework/event/server.hpp"
#include "toolkit/cron/mgr.hpp"

namespace tavri::cmd {
namespace {

// Blocks SIGINT and SIGTERM in every thread created from now on, so that only
// the application's signal thread receives them.
void blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The support-dump file map: the log directory, then every list of section supportDumps.
std::map<std::string, std::vector<std::string>> initSupportFiles(framework::Application& app) {
  std::map<std::string, std::vector<std::string>> files;
  files["controller"].push_back(app.Config("log").value_or(toolkit::Config()).GetString("folder"));
  const auto dumps = app.Config("supportDumps");
  if (!dumps) return files;
  for (const auto& [key, value] : dumps->Json().items()) {
    if (!value.is_array()) continue;
    for (const auto& element : value) {
      if (element.is_string()) files[key].push_back(element.get<std::string>());
    }
  }
  return files;
}

// The support-dump hook: the verbose diagnostic report into the first "debug" path.
Error initSupportExt(framework::Application& app) {
  const auto paths = app.Config("supportDumps").value_or(toolkit::Config()).GetStringSlice("debug");
  if (paths.empty()) return Error::New("output config not found");
  if (Error err = api::SupportPrep(paths.front())) return Errorf("generating debug: {}", err);
  return {};
}

}  // namespace

Error Run(const std::string& config_file) {
  blockStopSignals();

  auto core = framework::Core::New(config_file);
  toolkit::Config& root = core->Root();
  root.SetEnvKeyReplacer(".", "_");
  if (*kEnvPrefix) root.SetEnvPrefix(kEnvPrefix);
  root.AutomaticEnv();
  if (Error err = framework::CheckRequiredSections(root)) return err;

  try {
    framework::Application app(std::move(core));
    app.SetAppSettings({"settings",
                        {{"ApplicationID", "application_id"},
                         {"SpaceName", "space_name"},
                         {"RecoverySettings", "recovery_settings"}}});
    app.Initialize();

    app.SetSupportFiles(initSupportFiles(app));
    app.SetSupportBeforeHookFn({[&app] { return initSupportExt(app); }});

    framework::EventServer events(app.Logger("events"));
    // The named jobs of the service (firmware check, analytics, backups).
    toolkit::cron::Mgr scheduler(app.Logger("app"));

    api::Handlers handlers;
    handlers.events = &events;
    auto db = app.DBService();
    handlers.readiness.push_back({"db", [db] { return db->StatusCheck(); }});
    api::RegisterRoutes(app, handlers);

    Error err = app.Start();
    // Connections on the I/O threads call into the objects of this scope.
    app.Runtime().Stop();
    scheduler.Stop();
    return err;
  } catch (const toolkit::ConfigError& e) {
    return Error::New(e.what());
  }
}

}  // namespace tavri::cmd
