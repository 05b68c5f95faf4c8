#include "cmd/run.hpp"

#include "cmd/instantiate.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <fstream>

#include "api/info.hpp"
#include "api/routes.hpp"
#include "business/analytics/refresher.hpp"
#include "business/analytics/reporter.hpp"
#include "business/audio/albumart.hpp"
#include "business/audio/alarm_agent.hpp"
#include "business/audio/tts.hpp"
#include "business/device/password.hpp"
#include "business/device/mqtt_client.hpp"
#include "business/device/radar.hpp"
#include "business/device/report_receiver.hpp"
#include "business/devicestate/manager.hpp"
#include "business/device/tokens.hpp"
#include "business/recovery/accountant.hpp"
#include "business/group/repository.hpp"
#include "business/repository.hpp"
#include "framework/backup/manager.hpp"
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

// Makes sure the aggregate usage statistics row exists (and holds no NULL columns).
Error initAnalyticsTable(business::Repository& repo) {
  return business::analytics::InitAggregate(repo.Analytics, [] { return toolkit::NewUUID(); });
}

// The album-art downloader, and its cleanup job under `albumart.cleanupCron`
// (pictures untouched for `albumart.cleanupHours`, a week by default).
std::unique_ptr<business::audio::Downloader> initAlbumArt(framework::Application& app, toolkit::cron::Mgr& scheduler) {
  const auto section = app.Config("albumart").value_or(toolkit::Config());
  const auto log = app.Logger("albumart");
  const auto manifest = app.Config("manifest").value_or(toolkit::Config());
  auto client = std::make_shared<business::audio::Client>(
      toolkit::http::HttpClient::New(log, manifest.GetString("name"), manifest.GetString("version")), log);
  business::audio::DownloaderOptions options;
  options.folder = section.GetString("folder");
  options.ca_file = app.GetCore().Root().GetString("tls.caFile");
  auto downloader = std::make_unique<business::audio::Downloader>(std::move(client), log, std::move(options));
  if (const std::string cron = section.GetString("cleanupCron"); !cron.empty()) {
    std::int64_t hours = section.GetInt("cleanupHours");
    if (hours <= 0) hours = 7 * 24;
    if (Error err = scheduler.Register("albumart", cron, downloader->Cleanup(static_cast<int>(hours)))) {
      log->Error("scheduling album art cleanup: {}", err);
    }
  }
  return downloader;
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

// The recovery API's view of the recovery service.
class RecoveryAPI final : public api::recovery::RecoveryService {
 public:
  explicit RecoveryAPI(business::recovery::Accountant& accountant) : accountant_(accountant) {}
  Error RunBackup(std::chrono::steady_clock::time_point deadline, const std::string& dest) override {
    Error err = accountant_.RunBackup({.deadline = deadline, .stop = {}}, dest);
    // The API answers 408 for its own deadline value.
    if (Is(err, business::recovery::ErrDeadlineExceeded)) return toolkit::database::ErrDeadlineExceeded;
    return err;
  }
  // The API announces the progress itself.
  Error RunRestore(const std::unique_lock<std::mutex>& held, const std::string& path,
                   const std::function<void(int)>& progress) override {
    return accountant_.RunRestore(held, path, progress, business::recovery::RestoreOrigin::kConsole);
  }
  void PostRestore() override { accountant_.PostRestore(); }
  std::unique_lock<std::mutex> TryLockRestore() override { return accountant_.TryLockRestore(); }
  Result<nlohmann::ordered_json> DryRun(const std::string& path) override { return accountant_.DryRun(path); }

 private:
  business::recovery::Accountant& accountant_;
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

    // The console's backup calls reach the recovery service through it once
    // that exists; until then they answer "no backup service".
    auto backup = std::make_shared<framework::backup::Manager>(
        app.Logger("backup"), std::make_shared<framework::backup::StatusAdapter>(app.Status()));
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
    // Shutdown steps name objects of this scope: a failure after the first
    // one runs them before those objects go.
    const auto fail = [&app](Error err) {
      app.Shutdown();
      return err;
    };
    // Profile runs and adoption traces end before the scheduler and the database.
    std::unique_ptr<business::analytics::Reporter> reporter;
    app.AddShutdownStep([&reporter] {
      if (reporter) reporter->Stop();
    });
    // The named jobs of the service (firmware check, analytics, backups).
    toolkit::cron::Mgr scheduler(app.Logger("app"));
    app.AddShutdownStep([&scheduler] { scheduler.Stop(std::chrono::seconds(5)); });
    business::group::Repo group_repo(repository->DB());
    reporter = business::analytics::Reporter::New({.log = app.Logger("analytics"),
                                                   .section = app.Config("analytics").value_or(toolkit::Config()),
                                                   .sender = app.AnalyticsManager(),
                                                   .db = &repository->DB(),
                                                   .analytics = &repository->Analytics,
                                                   .devices = &repository->Device,
                                                   .groups = &group_repo,
                                                   .scheduler = &scheduler,
                                                   .post = [&app](std::function<void()> fn) {
                                                     return app.Runtime().TryPost(std::move(fn));
                                                   }});
    // Backups in flight end before the broker connection and the cores they use.
    std::shared_ptr<business::recovery::Accountant> recovery;
    app.AddShutdownStep([&recovery] {
      if (recovery) recovery->Stop();
    });
    // The firmware checker and the album-art downloader stop before the
    // broker connection they send on and are fed from.
    Cores cores;
    std::unique_ptr<business::audio::Downloader> album_art;
    app.AddShutdownStep([&cores, &album_art] {
      if (cores.FW) cores.FW->Stop();
      if (album_art) album_art->Stop();
    });
    album_art = initAlbumArt(app, scheduler);
    // The console's MQTT broker carries every device action and report. Its
    // handlers run on a pool of their own: worker tasks wait on the answers
    // those handlers deliver.
    boost::asio::thread_pool mqtt_pool(2);
    std::unique_ptr<business::device::MqttClient> mqtt;
    // The report receiver needs the client as its publisher, and the client
    // needs the receiver's handler before it connects: the handler forwards.
    std::unique_ptr<business::device::MsgAgent> reports;
    std::unique_ptr<business::analytics::ReportRefresher> refresher;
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
      rd.album_art = album_art.get();
      refresher = std::make_unique<business::analytics::ReportRefresher>(reporter->GetAccountant(),
                                                                          app.Logger("analytics"));
      rd.stats = refresher.get();
      rd.unsubscribe = [client = mqtt.get()](const std::string& mac, const std::string& topic) {
        client->Unsubscribe({topic.substr(0, topic.find('/')), mac});
      };
      reports = std::make_unique<business::device::MsgAgent>(std::move(rd));
      // Paho reconnects by itself once connected; a broker missing at start
      // ends the start-up, and the service manager starts us again.
      if (Error err = mqtt->Connect()) return fail(Errorf("init mqtt: {}", err));
      app.AddShutdownStep([&mqtt, &mqtt_pool, &refresher] {
        mqtt->Close();
        mqtt_pool.join();
        refresher->Stop();  // folds what the last reports queued
      });
    } else if (app.AdoptionEnabled()) {
      return fail(Error::New("init mqtt: mqtt.host is not set"));
    }

    // Device tokens are signed with the public server's key. Only adoption
    // issues and checks them, so without adoption there is no signer.
    std::optional<business::device::Auth> auth;
    if (auto* adoption = app.AdoptionManager()) {
      const std::string key = app.Config("http").value_or(toolkit::Config()).GetString("public.tlsKey");
      auto loaded = business::device::InitAuth(
          key, {.application_id = app.Settings().GetString("applicationId"),
                .verifier = std::make_shared<business::device::ClientVerifierOf<framework::adoption::Manager>>(*adoption)});
      if (!loaded) return fail(Errorf("init auth: {}", loaded.Err()));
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
    sd.analytics = reporter.get();
    sd.runtime = &app.Runtime();
    sd.timers = toolkit::net::Timers(app.Runtime());
    const std::string so_username = so.radar.default_username, so_password = so.radar.default_password;
    business::devicestate::Manager states(std::move(sd), std::move(so));

    cores = Instantiate({.app = &app,
                         .states = &states,
                         .repo = repository,
                         .events = &events,
                         .scheduler = &scheduler,
                         .devlist = &devlist,
                         .publisher = mqtt ? std::shared_ptr<business::device::Publisher>(mqtt.get(), [](auto*) {})
                                           : nullptr,
                         .stats = &reporter->GetAccountant(),
                         .default_username = so_username,
                         .default_password = so_password});
    // Follow-up tasks of adoptions go before the state manager they use.
    app.AddShutdownStep([&cores, &states] {
      cores.Device->Stop();
      states.Stop();
    });
    app.AddShutdownStep([auto_bak = cores.AutoBak] { auto_bak->Stop(); });

    const auto manifest = app.Config("manifest").value_or(toolkit::Config());
    auto newClient = [&manifest](std::shared_ptr<toolkit::Logger> log) {
      return toolkit::http::HttpClient::New(std::move(log), manifest.GetString("name"), manifest.GetString("version"));
    };
    // Alarm files reach every adopted device from the alarm directory, made
    // at start so that a fresh console has one to list and fill.
    if (const std::string dir = root.GetString("alarm.path"); !dir.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) app.Logger("alarm")->Error("creating alarm directory {}: {}", dir, ec.message());
    }
    const auto alarm_http = newClient(app.Logger("alarm"));
    business::audio::AlarmAgent alarm_agent(app.Logger("alarm"), *cores.Device,
                                            app.Config("alarm").value_or(toolkit::Config()), alarm_http);
    alarm_agent.Start();
    // The sync pass goes before the device core it reads.
    app.AddShutdownStep([&alarm_agent] { alarm_agent.Stop(); });
    business::audio::Service tts(app.Logger("velmo"), root, newClient(app.Logger("velmo")), std::chrono::seconds(10));

    const std::string recovery_folder = root.GetString("recovery.folder");
    recovery = std::make_shared<business::recovery::Accountant>(
        business::recovery::AccountantDeps{.log = app.Logger("recovery"),
                                           .devices = cores.Device.get(),
                                           .states = &states,
                                           .groups = cores.Group.get(),
                                           .space = cores.Space.get(),
                                           .events = &events,
                                           .scheduler = &scheduler,
                                           .sealer = *sealer},
        business::recovery::AccountantOptions{.folder = recovery_folder});
    RecoveryAPI recovery_api(*recovery);

    api::Handlers handlers;
    handlers.backup = backup;
    handlers.recovery = &recovery_api;
    handlers.recovery_folder = recovery_folder;
    handlers.events = &events;
    handlers.devices = cores.Device.get();
    handlers.groups = cores.Group.get();
    handlers.space = cores.Space.get();
    handlers.analytics = cores.Analytics.get();
    handlers.firmware = &app.FirmwareManager();
    handlers.alarm = &alarm_agent;
    handlers.tts = &tts;
    handlers.device_http = alarm_http;
    handlers.readiness.push_back({"db", [repository] { return repository->StatusCheck(); }});
    api::RegisterRoutes(app, handlers);
    backup->SetBackupService(recovery);

    Error err = app.Start();
    // Connections on the I/O threads call into the objects of this scope.
    app.Shutdown();
    return err;
  } catch (const toolkit::ConfigError& e) {
    return Error::New(e.what());
  }
}

}  // namespace tavri::cmd
