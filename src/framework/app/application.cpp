/*
 * Builds the managers around one Core, brings them up, waits for a stop signal and takes
 * everything down again. The constructor creates the managers, and Initialize then connects the
 * database, loads the settings, subscribes the console managers and creates the WebSocket and HTTP
 * servers. The API, static-file and WebSocket handler setters dereference those servers, so they
 * may be called only after Initialize has succeeded. Start connects velmo, starts the HTTP
 * services and blocks until a signal arrives. Shutdown, which the destructor also calls, closes
 * connections and stops the runtime whether or not Start ever ran.
 */
#include "framework/app/application.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "framework/console/users.hpp"
#include "framework/firmware/delivery.hpp"
#include "toolkit/database/migrator.hpp"
#include "toolkit/database/settings.hpp"
#include "toolkit/fault.hpp"
#include "toolkit/json.hpp"

namespace tavri::framework {
namespace {

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Pool sizes from section "runtime" (ioThreads, workers, queueLimit); the
// built-in sizes where a key is absent.
toolkit::net::RuntimeOptions runtimeOptions(Core& core, unsigned io_threads, unsigned workers) {
  toolkit::net::RuntimeOptions opt{io_threads, workers, 1024, core.Logger("app")};
  const toolkit::Config section = core.Config("runtime").value_or(toolkit::Config());
  // Zero and negative values also keep the built-in size. Without the test, a negative number
  // would turn into a huge unsigned one in the cast.
  if (const auto v = section.GetInt("ioThreads"); v > 0) opt.io_threads = static_cast<unsigned>(v);
  if (const auto v = section.GetInt("workers"); v > 0) opt.workers = static_cast<unsigned>(v);
  if (const auto v = section.GetInt("queueLimit"); v > 0) opt.queue_limit = static_cast<std::size_t>(v);
  return opt;
}

// How long shutdown waits for running handlers, and for close frames to go out.
constexpr auto kDrainLimit = std::chrono::seconds(5);
constexpr auto kCloseLimit = std::chrono::seconds(1);

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return strsignal(sig);
  }
}

}  // namespace

void SettingsStore::Set(const std::string& key, nlohmann::json value) {
  std::unique_lock lock(mu_);
  // Keys are stored in lower case and looked up the same way, so "applicationId" and
  // "applicationid" name one entry and the later Set wins.
  values_[lower(key)] = std::move(value);
}

// Returns a copy made under the shared lock, so the caller can keep it while another thread calls
// Set. A missing key and a stored null look the same: both give a null value.
nlohmann::json SettingsStore::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = values_.find(lower(key));
  return it == values_.end() ? nlohmann::json() : it->second;
}

// A string comes back without quotes, any other value as its JSON text: "abc" gives abc, the
// number 5 gives 5. A null or missing value gives the empty string.
std::string SettingsStore::GetString(const std::string& key) const {
  nlohmann::json v = Get(key);
  if (v.is_string()) return v.get<std::string>();
  return v.is_null() ? std::string() : toolkit::json::Dump(v);
}

// The runtime and the logger are taken from core_, since the parameter is empty after the move.
// core_ must therefore be initialized before both of them.
Application::Application(std::unique_ptr<Core> core, unsigned io_threads, unsigned workers)
    : core_(std::move(core)), runtime_(runtimeOptions(*core_, io_threads, workers)), log_(core_->Logger("app")) {
  const toolkit::Config manifest_section = core_->Config("manifest").value_or(toolkit::Config());
  status_ = std::make_unique<StatusManager>(core_->Logger("status"), manifest_section.GetString("version"));
  manifest_ = Manifest::Build(core_->Root(), std::filesystem::current_path().string());
  // Order matters from here on: calls_ is built on *velmo_, and the managers below receive
  // references to one or the other, so both must exist first.
  velmo_ = std::make_unique<console::Velmo>(*core_, events_, runtime_);
  console::CallsOptions calls_options;
  calls_options.version = manifest_section.GetString("version");
  calls_ = std::make_unique<console::Calls>(*velmo_, calls_options);
  email_mgr_ = std::make_unique<console::EmailManager>(*calls_, core_->Logger("EmailManager"));
  message_box_mgr_ = std::make_unique<console::MessageBoxManager>(*calls_, core_->Logger("MessageBoxManager"));
  shared_token_mgr_ = std::make_unique<console::SharedTokenManager>(*calls_, core_->Logger("sharedTokenManager"));
  cloud_api_ = std::make_unique<console::CloudAPIManager>(*calls_, core_->Logger("cloudAPIManager"));
  network_mgr_ = std::make_unique<console::NetworkManager>(*velmo_, core_->Logger("NetworkManager"));
  storage_mgr_ = std::make_unique<console::StorageManager>(*velmo_, core_->Logger("StorageManager"));
  firmware::ManagerOptions firmware_options;
  firmware_options.delivery = [](std::shared_ptr<firmware::Liaison> liaison) -> std::unique_ptr<firmware::Delivery> {
    return std::make_unique<firmware::FileDelivery>(std::move(liaison));
  };
  firmware_mgr_ = std::make_unique<firmware::Manager>(core_->Logger(std::string(firmware::kManagerLogger)),
                                                      std::move(firmware_options));
  hardware_mgr_ = std::make_unique<console::HardwareManager>(*velmo_, core_->Logger("HardwareManager"));
  console_status_mgr_ =
      std::make_unique<console::ConsoleStatusManager>(*velmo_, core_->Logger("ConsoleStatusManager"));
  system_mgr_ = std::make_unique<console::SystemManager>(*velmo_, core_->Logger("systemManager"));
  // Users named by X-UserId are the console core's, unless the product says otherwise.
  users_ = std::make_shared<console::VelmoUsers>(*calls_);
  // Gives the status its stopping state when the teardown steps run.
  AddTeardown([this](int) { status_->SetStopping(); });
}

std::unique_ptr<Application> Application::New(const std::string& config_path) {
  return std::make_unique<Application>(Core::New(config_path));
}

// The database is stopped last, after Shutdown has drained and stopped the runtime, so tasks
// finishing there do not lose their connection halfway.
Application::~Application() {
  Shutdown();
  if (db_) db_->Stop();
}

void Application::Shutdown() {
  // Makes a second call harmless: the destructor calls this again after an explicit Shutdown. The
  // flag is set before the work starts, not after it.
  if (shut_down_) return;
  shut_down_ = true;
  // No new connections.
  if (internal_http_) internal_http_->Stop();
  // The servers are null if Initialize did not get as far as creating them, hence the tests here
  // and below.
  if (public_http_) public_http_->Stop();
  // Every WebSocket peer is told we are going away.
  for (auto* wss : {internal_wss_.get(), external_wss_.get()}) {
    if (wss) wss->CloseAll(1001);
  }
  for (const auto& closer : socket_closers_) closer.close_all();
  // The loops that produce work; discovery waits for its tasks on the I/O threads.
  if (discovery_) discovery_->Stop();
  // Start registers the same call as a teardown step. It is repeated here for the paths on which
  // those steps did not run.
  velmo_->Disconnect();
  for (const auto& step : shutdown_steps_) step();
  // Handlers that are running may finish, within a bound.
  if (!runtime_.Drain(kDrainLimit)) log_->Warn("shutdown: {} tasks still running, not waiting longer", runtime_.Pending());
  // The clock for close frames starts after the drain, so a slow drain does not use up this time.
  // Together the two waits take at most about 5 + 1 = 6 seconds.
  const auto close_until = std::chrono::steady_clock::now() + kCloseLimit;
  // True while a registered socket group is not yet closed or one of the two WebSocket servers
  // still lists a client.
  auto open = [this] {
    for (const auto& closer : socket_closers_) {
      if (!closer.closed()) return true;
    }
    return (internal_wss_ && !internal_wss_->Clients().empty()) || (external_wss_ && !external_wss_->Clients().empty());
  };
  // Polls every 10 ms and leaves as soon as the last peer has gone, so the full limit is spent
  // only on peers that do not answer.
  while (open() && std::chrono::steady_clock::now() < close_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Connections and handlers on the I/O threads refer to the members below.
  runtime_.Stop();
}

// A missing "adoption" section counts as disabled.
bool Application::AdoptionEnabled() const {
  auto adoption = core_->Config("adoption");
  return adoption && adoption->GetBool("enable");
}

// Returns ErrStopped when a stop request cut the work short, so that Initialize can tell an
// ordinary stop from a real failure.
Error Application::InitializeDatabase() {
  const toolkit::Config migration = core_->Config("migration").value_or(toolkit::Config());
  const toolkit::Config database = core_->Config("database").value_or(toolkit::Config());
  log_->Info("Initial database connection...");
  const auto settings = toolkit::database::ConnSettings::FromConfig(database);
  auto service = toolkit::database::GetDatabaseService(settings.dialect, settings, core_->Logger("database"));
  if (!service) return service.Err();
  db_ = *service;
  // A stop during start-up ends the connection retries at once.
  signals_.OnStop([this, db = db_](int) {
    // Start clears starting_. From then on a signal no longer stops the database here; that is
    // left to the destructor, after running tasks have been drained.
    if (starting_) db->Stop();
  });
  db_->Start();
  // The handler above may have ended Start early, so the stop is checked before any migration
  // begins.
  if (signals_.Stopping()) return ErrStopped;
  log_->Info("Check migrations...");
  auto ms = toolkit::database::MigrationSettings::FromConfig(migration);
  toolkit::database::MigratorOptions options;
  // Lets the migrator ask whether a stop is wanted; the resulting ErrMigrationStopped is mapped to
  // ErrStopped below.
  options.stopping = [this] { return signals_.Stopping(); };
  auto migrator = toolkit::database::Migrator::New(core_->Logger("migrator"), settings, ms.path, ms.version, options);
  if (!migrator) return migrator.Err();
  Error err = (*migrator)->EnsureMigrations();
  if (Is(err, toolkit::database::ErrMigrationStopped)) return ErrStopped;
  return err;
}

void Application::loadSettings() {
  if (!settings_type_ || !db_) return;
  auto handle = db_->Instance();
  if (!handle) return;
  auto rows = (*handle)->Exec(settings_type_->query);
  if (!rows || rows->empty()) return;  // a read failure leaves the record empty
  const auto row = (*rows)[0];
  // Columns are matched to field names by position, and the shorter list sets the limit: with 3
  // names and 2 columns only the first 2 are set. The query's column order must therefore follow
  // the order of the fields.
  const std::size_t n = std::min(settings_type_->fields.size(), static_cast<std::size_t>(row.size()));
  for (std::size_t i = 0; i < n; ++i) {
    const auto& field = row[static_cast<int>(i)];
    // Values are stored as text whatever the column type, so a numeric 42 becomes the string "42".
    // SQL NULL becomes a JSON null, which GetString turns into an empty string.
    settings_.Set(settings_type_->fields[i], field.is_null() ? nlohmann::json() : nlohmann::json(field.c_str()));
  }
}

Error Application::Initialize() {
  if (is_init_) {
    log_->Info("Application has been initialized!");
    return {};
  }
  log_->Info("Initialize framework...");
  if (Error err = InitializeDatabase()) {
    // Any database error counts as a stop once a signal has arrived, because stopping the
    // connection can itself be what made the step fail.
    if (Is(err, ErrStopped) || signals_.Stopping()) {
      log_->Info("Received signal: {}", signalName(signals_.Received()));
      log_->Info("Stopped!");
      return ErrStopped;
    }
    log_->Fatal("Initialize database failed: {}", err);
  }

  log_->Info("Load app settings...");
  loadSettings();

  // The console state managers hear of console changes from now on.
  auto manage = [this](const char* name, std::function<void()> subscribe, std::function<void()> unsubscribe) {
    log_->Info("Initializing {} manager...", name);
    subscribe();
    // Pairs each subscription with its removal at teardown. The name is captured as a bare
    // pointer, which holds because every call below passes a string literal.
    AddTeardown([this, name, unsubscribe](int) {
      log_->Info("Stopping {} manager...", name);
      unsubscribe();
    });
  };
  manage("system", [this] { system_mgr_->Subscribe(); }, [this] { system_mgr_->Unsubscribe(); });
  manage("storage", [this] { storage_mgr_->Subscribe(); }, [this] { storage_mgr_->Unsubscribe(); });
  manage("network", [this] { network_mgr_->Subscribe(); }, [this] { network_mgr_->Unsubscribe(); });
  manage(
      "firmware",
      [this] {
        firmware_mgr_->Subscribe(velmo_->Firmware(),
                                 {.manifest = core_->Config("manifest"),
                                  .http_public = core_->Root().Sub("http.public"),
                                  .firmware = core_->Config("firmware"),
                                  .ca_file = core_->Root().GetString("tls.caFile")});
      },
      [this] { firmware_mgr_->Unsubscribe(); });
  manage("hardware", [this] { hardware_mgr_->Subscribe(); }, [this] { hardware_mgr_->Unsubscribe(); });
  manage("console status", [this] { console_status_mgr_->Subscribe(); },
         [this] { console_status_mgr_->Unsubscribe(); });

  log_->Info("Initializing internal websocket server...");
  // Both WebSocket servers are created before the managers that keep working with them:
  // notifications use the internal one, adoption the external one.
  internal_wss_ = std::make_unique<toolkit::websocket::Server>(core_->Logger("internal.wss"));
  log_->Info("Initializing external websocket server...");
  external_wss_ = std::make_unique<toolkit::websocket::Server>(core_->Logger("external.wss"));

  // Must be entered before AddMiddlewares runs further down, which reads this map once.
  middlewares_["tos.Auth"] = UserIdentification(users_, core_->Logger("http.auth"));
  log_->Info("Initializing notification manager...");
  notification_mgr_ = std::make_unique<console::NotificationManager>(*internal_wss_);
  log_->Info("Initializing analytics manager...");
  analytics_ = std::make_unique<analytics::Manager>(
      analytics::OptionsFromConfig(core_->Root()),
      analytics::IdentitySources{
          .system = [this] { return velmo_->SysInfoSnapshot().first; },
          .application_id = [this] { return settings_.GetString("applicationId"); },
          .version =
              [this] {
                // The status is a const JSON object, and indexing one with a missing key is
                // undefined, so contains has to come first.
                const auto status = status_->Status();
                return status.contains("version") && status["version"].is_string()
                           ? status["version"].get<std::string>()
                           : std::string();
              }},
      core_->Logger("analytics"));

  // When adoption is off, both pointers stay null, which is why Start and Shutdown test discovery_
  // before using it.
  if (AdoptionEnabled()) {
    log_->Info("Initializing discovery manager...");
    discovery_ = std::make_unique<discovery::Manager>(runtime_, core_->Logger("discovery"));
    log_->Info("Initializing adoption manager...");
    adoption_ = std::make_unique<adoption::Manager>(adoption::OptionsFromConfig(core_->Root()),
                                                    core_->Logger("adoption"), *external_wss_,
                                                    [this] { return settings_.GetString("applicationId"); });
  }

  log_->Info("Initializing internal HTTP service...");
  internal_http_ = std::make_unique<HttpService>(*core_, runtime_, true);
  AddMiddlewares(middlewares_);
  log_->Info("Initializing external HTTP service...");
  public_http_ = std::make_unique<HttpService>(*core_, runtime_, false);
  // Set last, so an early return with ErrStopped does not leave the application marked as
  // initialized.
  is_init_ = true;
  return {};
}

// Applies to the internal service only. The map is walked in key order, so the names, not the
// order of insertion, decide the order in which middlewares are added.
void Application::AddMiddlewares(const std::map<std::string, toolkit::http::Middleware>& middlewares) {
  for (const auto& [name, m] : middlewares) {
    internal_http_->Use(m);
    core_->Logger("http")->Info("Initialize customized middleware: {}", name);
  }
}

void Application::SetInternalHTTPApi(const std::vector<API>& apis) {
  for (const auto& api : apis) internal_http_->RegisterHandler(api.method, api.path, api.handler, api.is_public, api.runs);
}

void Application::SetPublicHTTPApi(const std::vector<API>& apis) {
  for (const auto& api : apis) public_http_->RegisterHandler(api.method, api.path, api.handler, api.is_public, api.runs);
}

void Application::SetInternalStaticServer(const std::map<std::string, std::string>& prefix_to_dir) {
  for (const auto& [prefix, dir] : prefix_to_dir) internal_http_->RegisterStaticServer(prefix, dir);
}

void Application::SetInternalWSSHandler(toolkit::websocket::Server::MessageHandler h) {
  internal_wss_->SetMessageHandleFunc(std::move(h));
}

void Application::RequestStop() { signals_.Request(); }

Error Application::Start() {
  log_->Info("Starting...");
  // Ends the start-up phase for the stop handler set in InitializeDatabase.
  starting_ = false;
  try {
    log_->Info("Connecting to velmo...");
    // The matching disconnect is registered only once Connect has returned, so a connection
    // attempt that throws adds no step.
    velmo_->Connect();
    AddTeardown([this](int) {
      log_->Info("Disconnecting velmo...");
      velmo_->Disconnect();
    });
    if (discovery_) {
      log_->Info("Start discover routine...");
      discovery_->RunDiscoverRoutine();
      log_->Info("Start external http server...");
    }
    (void)internal_http_->Start();
    (void)public_http_->Start();
    status_->SetReady();
    log_->Info("Started!");
#ifdef TAVRI_FAULT_INJECTION
    // Test builds: a fault on this thread, to see the crash report go out.
    if (const char* fault = std::getenv("TAVRI_INJECT_FAULT");
        fault && std::string_view(fault) == "start") {
      throw std::runtime_error("injected start fault");
    }
#endif

    // Blocks this thread for the whole life of the service. The signal number it returns is passed
    // on to each teardown step.
    const int sig = signals_.Wait();
    log_->Info("Received signal: {}", signalName(sig));
    log_->Info("Stopping...");
    for (const auto& f : teardown_) f(sig);
    log_->Info("Stopped!");
  } catch (const std::exception& e) {
    const std::string trace = toolkit::StackTrace();
    log_->Error("panic: {}, {}", e.what(), trace);
    log_->Info("start sending crash report...");
    // The manager exists only after Initialize has reached it. Sending blocks, so the exit waits
    // for the report, up to the manager's time-out, which is 3 seconds by default.
    if (analytics_) {
      if (Error err = analytics_->SendCrashReport(trace))
        log_->Error("send crash report err: {}", err);
    }
    // The caller ends the process with status 1: the service manager sees a failure.
    return Errorf("panic: {}", e.what());
  }
  return {};
}

}  // namespace tavri::framework
