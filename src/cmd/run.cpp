#include "cmd/run.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>

#include "api/info.hpp"
#include "api/routes.hpp"
#include "business/device/core.hpp"
#include "business/device/password.hpp"
#include "business/device/mqtt_client.hpp"
#include "business/device/radar.hpp"
#include "business/device/report_receiver.hpp"
#include "business/devicestate/manager.hpp"
#include "business/group/core.hpp"
#include "business/space/auto_bak.hpp"
#include "business/space/core.hpp"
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
    // The report receiver needs the client as its publisher, and the client
    // needs the receiver's handler before it connects: the handler forwards.
    std::unique_ptr<business::device::MsgAgent> reports;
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
      mo.status_handler = [&reports](const std::string& mac, const toolkit::mqtt::Message& message) {
        if (reports) reports->Handle(mac, message);
      };
      mqtt = std::make_unique<business::device::MqttClient>(std::move(mo));
      business::device::MsgAgentDeps rd;
      rd.log = app.Logger("mqtt");
      rd.devices = &repository->Device;
      rd.db = &repository->DB();
      rd.publisher = std::shared_ptr<business::device::Publisher>(mqtt.get(), [](auto*) {});
      rd.resolve = [client = mqtt.get()](const std::string& id, const wire::dcpv4::Response& response) {
        client->Resolve(id, response);
      };
      // A report of a device we no longer have: drop the topic it came on
      // ("<platform>/<mac>/status").
      rd.unsubscribe = [client = mqtt.get()](const std::string& mac, const std::string& topic) {
        client->Unsubscribe({topic.substr(0, topic.find('/')), mac});
      };
      reports = std::make_unique<business::device::MsgAgent>(std::move(rd));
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
    // The adoption state machine's manager; with adoption it also runs the
    // discovery radar, which files the devices that answer discovery as
    // candidates for adoption.
    std::unique_ptr<DiscoveryManagerSource> discovery_source;
    if (auto* discovery = app.DiscoveryManager()) discovery_source = std::make_unique<DiscoveryManagerSource>(*discovery);
    const auto adoption_cfg = app.Config("adoption").value_or(toolkit::Config());
    business::devicestate::ManagerOptions so;
    so.radar.default_username = adoption_cfg.GetString("defaultDeviceUsername");
    so.radar.default_password = adoption_cfg.GetString("defaultDevicePassword");
    if (const std::int64_t t = adoption_cfg.GetInt("timeoutSeconds"); t > 0) {
      so.normal_timeout = std::chrono::seconds(t);
    }
    business::devicestate::Deps sd;
    sd.log = app.Logger("devicestate");
    sd.radar_log = app.Logger("radar");
    sd.app_id = app.Settings().GetString("applicationId");
    sd.auth = auth ? &*auth : nullptr;
    sd.adoption = app.AdoptionManager();
    sd.ws = app.ExternalWss();
    sd.discovery = app.AdoptionManager() ? discovery_source.get() : nullptr;
    sd.devices = &repository->Device;
    sd.mqtt = mqtt.get();
    sd.events = &events;
    sd.runtime = &app.Runtime();
    sd.timers = toolkit::net::Timers(app.Runtime());
    const std::string so_username = so.radar.default_username, so_password = so.radar.default_password;
    business::devicestate::Manager states(std::move(sd), std::move(so));

    // The device core: the business side of the device API and the device socket.
    business::device::CoreDeps cd;
    cd.log = app.Logger("device");
    cd.devices = &repository->Device;
    cd.db = &repository->DB();
    cd.analytics = &repository->Analytics;
    cd.states = &states;
    cd.console_name = [&app] { return app.SystemManager().ConsoleName(); };
    cd.timezone = [&app] { return app.SystemManager().Timezone(); };
    cd.eth0_address = [&app]() -> std::string {
      const auto network = app.NetworkManager().Network();
      if (!network) return "";
      const auto it = network->interfaces.find("eth0");
      if (it == network->interfaces.end() || it->second.empty()) return "";
      return it->second.front().address;
    };
    cd.runtime = &app.Runtime();
    cd.timers = toolkit::net::Timers(app.Runtime());
    business::device::CoreOptions co;
    co.default_username = so_username;
    co.default_password = so_password;
    business::device::Core devices(std::move(cd), std::move(co));
    // Follow-up tasks of adoptions go before the state manager they use.
    app.AddShutdownStep([&devices, &states] {
      devices.Stop();
      states.Stop();
    });
    // Groups reach their members through the devices' state machines.
    business::group::StateMachines machines(states);
    business::group::Core groups({.log = app.Logger("groups"),
                                  .db = &repository->DB(),
                                  .devices = &repository->Device,
                                  .machines = &machines,
                                  .events = &events});

    // The site record; its backup schedule is handed over through AutoBak.
    auto auto_bak = std::make_shared<business::space::AutoBak>();
    business::space::Core space(app.Logger("space"), repository->Space, auto_bak,
                                app.Settings().GetString("applicationId"));
    app.AddShutdownStep([auto_bak] { auto_bak->Stop(); });

    // The named jobs of the service (firmware check, analytics, backups).
    toolkit::cron::Mgr scheduler(app.Logger("app"));
    app.AddShutdownStep([&scheduler] { scheduler.Stop(std::chrono::seconds(5)); });

    api::Handlers handlers;
    handlers.events = &events;
    handlers.devices = &devices;
    handlers.groups = &groups;
    handlers.space = &space;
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
