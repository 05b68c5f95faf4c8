#include "cmd/run.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>

#include "api/info.hpp"
#include "api/routes.hpp"
#include "business/device/password.hpp"
#include "business/device/mqtt_client.hpp"
#include "business/device/radar.hpp"
#include "business/device/tokens.hpp"
#include "business/repository.hpp"
#include "toolkit/database/errors.hpp"
#include "toolkit/quote.hpp"
#include "toolkit/uuid.hpp"
#include "framework/app/application.hpp"
#include "framework/core/core.hpp"
#include "framework/event/server.hpp"
#include "toolkit/cron/mgr.hpp"
#include "toolkit/mqtt/client.hpp"
#include "toolkit/net/runtime.hpp"
#include "toolkit/net/timers.hpp"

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

// The key that seals stored SSH passwords. Adoption writes passwords, so it
// needs the key; without adoption a service may still read records.
Result<std::shared_ptr<const business::device::PasswordSealer>> loadPasswordSealer(framework::Application& app) {
  const std::string path = app.Config("adoption").value_or(toolkit::Config()).GetString("passwordKeyFile");
  if (path.empty()) {
    if (app.AdoptionEnabled()) return Error::New("adoption.passwordKeyFile is not set");
    return std::shared_ptr<const business::device::PasswordSealer>();
  }
  auto sealer = business::device::PasswordSealer::Load(path, app.Logger("device"));
  if (!sealer) return Errorf("loading password key: {}", sealer.Err());
  return *sealer;
}

// The radar reads the discovery manager's buffer.
class DiscoveryManagerSource : public business::device::DiscoverySource {
 public:
  explicit DiscoveryManagerSource(framework::discovery::Manager& manager) : manager_(manager) {}
  std::map<std::string, wire::discovery::DiscoveryMessage> GetDiscoveryMessage() override {
    return manager_.GetDiscoveryMessage();
  }

 private:
  framework::discovery::Manager& manager_;
};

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
    framework::console::VelmoDevList devlist(app.Logger("velmo"), app.VelmoCalls());
    auto sealer = loadPasswordSealer(app);
    if (!sealer) return Errorf("init repository: {}", sealer.Err());
    auto repo = business::Repository::New(*app.DBService(), &events, &devlist, *sealer);
    if (!repo) return Errorf("init repository: {}", repo.Err());
    if (Error err = initAppID(app, **repo)) return Errorf("init appID: {}", err);
    if (Error err = initAnalyticsTable(**repo)) return Errorf("init analytics table: {}", err);
    business::Repository* repository = repo->get();
    // The console's MQTT broker carries every device action and report. Its
    // handlers run on a pool of their own: worker tasks wait on the answers
    // those handlers deliver.
    boost::asio::thread_pool mqtt_pool(2);
    std::unique_ptr<business::device::MqttClient> mqtt;
    const auto mqtt_cfg = app.Config("mqtt").value_or(toolkit::Config());
    if (!mqtt_cfg.GetString("host").empty()) {
      business::device::MqttClientOptions mo;
      mo.connection = toolkit::mqtt::OptionsFromConfig(mqtt_cfg);
      mo.connection.executor = [&mqtt_pool](std::function<void()> fn) { boost::asio::post(mqtt_pool, std::move(fn)); };
      mo.connection.log = app.Logger("mqtt");
      mo.stored_devices = [repository]() -> Result<std::vector<business::device::DeviceTopic>> {
        auto all = repository->Device.FindAll();
        if (!all) return all.Err();
        std::vector<business::device::DeviceTopic> topics;
        for (const auto& d : *all) topics.push_back({d.Platform, d.Mac});
        return topics;
      };
      mo.keeper.timers = toolkit::net::Timers(app.Runtime());
      mo.keeper.log = mo.log = app.Logger("mqtt");
      mqtt = std::make_unique<business::device::MqttClient>(std::move(mo));
      // Paho reconnects by itself once connected; a broker missing at start
      // ends the start-up, and the service manager starts us again.
      if (Error err = mqtt->Connect()) return Errorf("init mqtt: {}", err);
      app.AddShutdownStep([&mqtt, &mqtt_pool] {
        mqtt->Close();
        mqtt_pool.join();
      });
    } else if (app.AdoptionEnabled()) {
      return Error::New("init mqtt: mqtt.host is not set");
    }

    // Device tokens are signed with the public server's key. Only adoption
    // issues and checks them, so without adoption there is no signer.
    std::optional<business::device::Auth> auth;
    if (auto* adoption = app.AdoptionManager()) {
      const std::string key = app.Config("http").value_or(toolkit::Config()).GetString("public.tlsKey");
      auto loaded = business::device::InitAuth(
          key, {.application_id = app.Settings().GetString("applicationId"),
                .verifier = std::make_shared<business::device::ClientVerifierOf<framework::adoption::Manager>>(*adoption)});
      if (!loaded) {
        app.Shutdown();  // its steps name objects of this scope
        return Errorf("init auth: {}", loaded.Err());
      }
      auth.emplace(std::move(*loaded));
    }
    // The discovery radar files the devices that answer discovery as
    // candidates for adoption; there is none without adoption.
    std::unique_ptr<DiscoveryManagerSource> discovery_source;
    std::unique_ptr<business::device::Radar> radar;
    if (auto* discovery = app.DiscoveryManager()) {
      const auto adoption_cfg = app.Config("adoption").value_or(toolkit::Config());
      business::device::RadarOptions ro;
      ro.default_username = adoption_cfg.GetString("defaultDeviceUsername");
      ro.default_password = adoption_cfg.GetString("defaultDevicePassword");
      discovery_source = std::make_unique<DiscoveryManagerSource>(*discovery);
      radar = std::make_unique<business::device::Radar>(
          app.Logger("radar"), *discovery_source, repository->Device, &events,
          [](const business::device::NewDevice&) { return Error::New("automatic adoption is not available yet"); },
          app.Settings().GetString("applicationId"), app.Runtime(), std::move(ro));
      app.AddShutdownStep([&radar] { radar->Stop(); });
    }
    // The named jobs of the service (firmware check, analytics, backups).
    toolkit::cron::Mgr scheduler(app.Logger("app"));
    app.AddShutdownStep([&scheduler] { scheduler.Stop(std::chrono::seconds(5)); });

    api::Handlers handlers;
    handlers.events = &events;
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
