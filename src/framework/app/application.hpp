#pragma once
// The application object: what the service shares with the console (core
// handle, database, WebSocket and HTTP servers, status, support-dump
// settings) and its lifecycle: New → Initialize → Start (blocks until the
// first SIGINT or SIGTERM) → stop functions.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "framework/adoption/manager.hpp"
#include "framework/analytics/manager.hpp"
#include "framework/app/event_registry.hpp"
#include "framework/app/manifest.hpp"
#include "framework/app/status.hpp"
#include "framework/console/calls.hpp"
#include "framework/console/managers.hpp"
#include "framework/console/state.hpp"
#include "framework/console/velmo.hpp"
#include "framework/core/core.hpp"
#include "framework/discovery/manager.hpp"
#include "framework/firmware/manager.hpp"
#include "framework/event/server.hpp"
#include "framework/http/service.hpp"
#include "framework/http/user.hpp"
#include "toolkit/database/service.hpp"
#include "toolkit/net/runtime.hpp"
#include "toolkit/stop_signals.hpp"
#include "toolkit/websocket/server.hpp"

namespace tavri::framework {

// One REST route of the application.
struct API {
  std::string method;
  std::string path;
  toolkit::http::ContextHandler handler;
  bool is_public = false;
  // Inline for handlers that only read memory and answer (no database, no
  // outgoing call, no file, no wait).
  toolkit::http::Runs runs = toolkit::http::Runs::kOnWorkers;
};

// Application settings: filled from the database at initialisation, keys
// compared without regard to case.
class SettingsStore {
 public:
  void Set(const std::string& key, nlohmann::json value);
  nlohmann::json Get(const std::string& key) const;
  std::string GetString(const std::string& key) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, nlohmann::json> values_;
};

// The settings record: the statement reading its first row (each column as
// text) and the field names of those columns, in order.
struct AppSettingsType {
  std::string query;
  std::vector<std::string> fields;
};

// Start-up ended early because a stop signal arrived.
inline const Error ErrStopped = Error::Sentinel("stopped during start-up");

class Application {
 public:
  using StopFunc = std::function<void(int signal)>;
  using SupportHook = std::function<Error()>;

  explicit Application(std::unique_ptr<Core> core, unsigned io_threads = 2, unsigned workers = 8);
  // Reads the configuration (exits 1 when it cannot) and builds the application.
  static std::unique_ptr<Application> New(const std::string& config_path);
  ~Application();

  // Database and migrations, settings, WebSocket and HTTP servers. A database
  // failure ends the process ("Initialize database failed: %v"); a stop signal
  // during the database's retries or the wait for the migration lock ends
  // start-up at once with ErrStopped.
  Error Initialize();
  // The database part of Initialize, returned instead of ending the process.
  Error InitializeDatabase();
  // Serves until the first SIGINT or SIGTERM, then runs the stop functions.
  // A fault on this thread is logged and returned.
  Error Start();
  // Acts as if SIGTERM arrived (for tests and tools).
  void RequestStop();
  // The ordered end: stop accepting, close WebSockets with 1001, stop the
  // loops (discovery, then the shutdown steps in order of addition), drain the
  // workers within a bound, stop the I/O threads. Afterwards no handler runs,
  // so the objects they use may go. Idempotent; also done on destruction.
  void Shutdown();

  void AddTeardown(StopFunc f) { teardown_.push_back(std::move(f)); }
  // Closes a WebSocket server of the wiring's (the event server) at shutdown;
  // shutdown waits a moment for `closed` so that the close frames go out.
  void AddSocketCloser(std::function<void()> close_all, std::function<bool()> closed) {
    socket_closers_.push_back({std::move(close_all), std::move(closed)});
  }
  // Stops a loop of the wiring's (the scheduler) at shutdown, before the workers drain.
  void AddShutdownStep(std::function<void()> step) { shutdown_steps_.push_back(std::move(step)); }
  toolkit::StopSignals& Signals() { return signals_; }
  void AddMiddlewares(const std::map<std::string, toolkit::http::Middleware>& middlewares);
  void SetAppSettings(AppSettingsType type) { settings_type_ = std::move(type); }
  void SetInternalHTTPApi(const std::vector<API>& apis);
  void SetPublicHTTPApi(const std::vector<API>& apis);
  void SetInternalStaticServer(const std::map<std::string, std::string>& prefix_to_dir);
  void SetInternalWSSHandler(toolkit::websocket::Server::MessageHandler h);
  void SetSupportFiles(std::map<std::string, std::vector<std::string>> files) { support_files_ = std::move(files); }
  void SetSupportBeforeHookFn(std::vector<SupportHook> hooks) { support_hooks_ = std::move(hooks); }
  void SetUserSource(std::shared_ptr<UserSource> users) { users_ = std::move(users); }

  Core& GetCore() { return *core_; }
  std::shared_ptr<toolkit::Logger> Logger(const std::string& topic) { return core_->Logger(topic); }
  std::optional<toolkit::Config> Config(std::string_view section) const { return core_->Config(section); }
  toolkit::net::Runtime& Runtime() { return runtime_; }
  std::shared_ptr<toolkit::database::Service> DBService() const { return db_; }
  toolkit::websocket::Server* InternalWss() { return internal_wss_.get(); }
  toolkit::websocket::Server* ExternalWss() { return external_wss_.get(); }
  HttpService* InternalHTTP() { return internal_http_.get(); }
  HttpService* PublicHTTP() { return public_http_.get(); }
  // Absent when adoption is disabled.
  discovery::Manager* DiscoveryManager() { return discovery_.get(); }
  adoption::Manager* AdoptionManager() { return adoption_.get(); }
  // Traces and crash reports; present after Initialize.
  analytics::Sender* AnalyticsManager() { return analytics_.get(); }
  // Firmware releases and file delivery; follows the console's firmware record after Initialize.
  firmware::Manager& FirmwareManager() { return *firmware_mgr_; }
  SettingsStore& Settings() { return settings_; }
  EventRegistry& EventManager() { return events_; }
  console::Velmo& Velmo() { return *velmo_; }
  console::Calls& VelmoCalls() { return *calls_; }
  console::CloudAPIManager& CloudAPI() { return *cloud_api_; }
  console::EmailManager& EmailManager() { return *email_mgr_; }
  console::MessageBoxManager& MessageBoxManager() { return *message_box_mgr_; }
  console::SharedTokenManager& SharedTokenManager() { return *shared_token_mgr_; }
  console::StorageManager& StorageManager() { return *storage_mgr_; }
  console::SystemManager& SystemManager() { return *system_mgr_; }
  console::NetworkManager& NetworkManager() { return *network_mgr_; }
  console::HardwareManager& HardwareManager() { return *hardware_mgr_; }
  console::ConsoleStatusManager& ConsoleStatusManager() { return *console_status_mgr_; }
  // Present after Initialize.
  console::NotificationManager* NotificationManager() { return notification_mgr_.get(); }
  const Manifest& GetManifest() const { return manifest_; }
  StatusManager& Status() { return *status_; }
  const std::map<std::string, std::vector<std::string>>& SupportDumps() const { return support_files_; }
  const std::vector<SupportHook>& SupportBeforeHooks() const { return support_hooks_; }
  bool AdoptionEnabled() const;

 private:
  void loadSettings();

  // First: the stop signals are blocked before any other thread starts.
  toolkit::StopSignals signals_;
  std::unique_ptr<Core> core_;
  toolkit::net::Runtime runtime_;
  std::shared_ptr<toolkit::Logger> log_;
  std::unique_ptr<StatusManager> status_;
  Manifest manifest_;
  std::shared_ptr<toolkit::database::Service> db_;
  std::shared_ptr<UserSource> users_;
  std::unique_ptr<toolkit::websocket::Server> internal_wss_;
  std::unique_ptr<toolkit::websocket::Server> external_wss_;
  std::map<std::string, toolkit::http::Middleware> middlewares_;
  std::unique_ptr<HttpService> internal_http_;
  std::unique_ptr<HttpService> public_http_;
  std::unique_ptr<discovery::Manager> discovery_;
  std::unique_ptr<adoption::Manager> adoption_;
  SettingsStore settings_;
  EventRegistry events_;
  std::unique_ptr<console::Velmo> velmo_;
  std::unique_ptr<console::Calls> calls_;
  std::unique_ptr<console::EmailManager> email_mgr_;
  std::unique_ptr<console::MessageBoxManager> message_box_mgr_;
  std::unique_ptr<console::SharedTokenManager> shared_token_mgr_;
  std::unique_ptr<console::CloudAPIManager> cloud_api_;
  std::unique_ptr<console::NetworkManager> network_mgr_;
  std::unique_ptr<console::StorageManager> storage_mgr_;
  std::unique_ptr<console::HardwareManager> hardware_mgr_;
  std::unique_ptr<console::ConsoleStatusManager> console_status_mgr_;
  std::unique_ptr<console::SystemManager> system_mgr_;
  std::unique_ptr<console::NotificationManager> notification_mgr_;
  std::unique_ptr<analytics::Manager> analytics_;
  std::unique_ptr<firmware::Manager> firmware_mgr_;
  std::optional<AppSettingsType> settings_type_;
  std::map<std::string, std::vector<std::string>> support_files_;
  std::vector<SupportHook> support_hooks_;
  std::vector<StopFunc> teardown_;
  struct SocketCloser {
    std::function<void()> close_all;
    std::function<bool()> closed;
  };
  std::vector<SocketCloser> socket_closers_;
  std::vector<std::function<void()>> shutdown_steps_;
  bool is_init_ = false;
  std::atomic<bool> starting_{true};
  bool shut_down_ = false;
};

}  // namespace tavri::framework
