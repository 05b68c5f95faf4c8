#include "cmd/run.hpp"

#include <fstream>

#include "api/info.hpp"
#include "api/routes.hpp"
#include "business/repository.hpp"
#include "toolkit/database/errors.hpp"
#include "toolkit/quote.hpp"
#include "toolkit/uuid.hpp"
#include "framework/app/application.hpp"
#include "framework/core/core.hpp"
#include "framework/event/server.hpp"
#include "toolkit/cron/mgr.hpp"
#include "toolkit/net/runtime.hpp"

namespace tavri::cmd {
namespace {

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

// Makes sure the space settings row exists and publishes its application id.
Error initAppID(framework::Application& app, business::Repository& repo) {
  auto found = repo.Space.Find();
  if (found) {
    app.Settings().Set("applicationId", found->application_id);
    return {};
  }
  if (!Is(found.Err(), toolkit::database::ResourceNotFound)) return found.Err();
  std::string id;
  try {
    id = toolkit::NewUUID();
  } catch (const std::exception& e) {
    return Errorf("generating new app id: {}", Quote(e.what()));
  }
  if (Error err = repo.Space.CreateID(id)) return Errorf("creating new app id: {}", err);
  app.Settings().Set("applicationId", id);
  return {};
}

// Makes sure the aggregate usage statistics row exists.
Error initAnalyticsTable(business::Repository& repo) {
  auto found = repo.Analytics.GetAggregate();
  if (found) return {};
  if (!Is(found.Err(), toolkit::database::ResourceNotFound)) return found.Err();
  return repo.Analytics.CreateAggregateEntry(toolkit::NewUUID());
}

}  // namespace

Error Run(const std::string& config_file) {
  toolkit::net::RaiseFileLimit();
  auto core = framework::Core::New(config_file);
  toolkit::Config& root = core->Root();
  root.SetEnvKeyReplacer(".", "_");
  if (*kEnvPrefix) root.SetEnvPrefix(kEnvPrefix);
  root.AutomaticEnv();
  if (Error err = framework::CheckRequiredSections(root)) return err;

  try {
    framework::Application app(std::move(core));
    app.SetAppSettings({"SELECT application_id::text, space_name, recovery_settings::text FROM settings LIMIT 1",
                        {"ApplicationID", "SpaceName", "RecoverySettings"}});
    if (Error err = app.Initialize()) return Is(err, framework::ErrStopped) ? Error() : err;

    app.SetSupportFiles(initSupportFiles(app));
    app.SetSupportBeforeHookFn({[&app] { return initSupportExt(app); }});

    framework::EventServer events(app.Logger("events"));
    app.AddSocketCloser([&events] { events.CloseAll(1001); }, [&events] { return events.Clients().empty(); });
    auto repo = business::Repository::New(*app.DBService(), &events);
    if (!repo) return Errorf("init repository: {}", repo.Err());
    if (Error err = initAppID(app, **repo)) return Errorf("init appID: {}", err);
    if (Error err = initAnalyticsTable(**repo)) return Errorf("init analytics table: {}", err);
    // The named jobs of the service (firmware check, analytics, backups).
    toolkit::cron::Mgr scheduler(app.Logger("app"));
    app.AddShutdownStep([&scheduler] { scheduler.Stop(std::chrono::seconds(5)); });

    api::Handlers handlers;
    handlers.events = &events;
    business::Repository* repository = repo->get();
    handlers.readiness.push_back({"db", [repository] { return repository->StatusCheck(); }});
    api::RegisterRoutes(app, handlers);

    Error err = app.Start();
    // Connections on the I/O threads call into the objects of this scope.
    app.Shutdown();
    return err;
  } catch (const toolkit::ConfigError& e) {
    return Error::New(e.what());
  }
}

}  // namespace tavri::cmd
