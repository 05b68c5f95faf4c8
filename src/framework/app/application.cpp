#include "framework/app/application.hpp"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "toolkit/database/migrator.hpp"
#include "toolkit/database/settings.hpp"

namespace tavri::framework {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string backtraceText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; symbols && i < n; ++i) out += std::string(symbols[i]) + "\n";
  std::free(symbols);
  return out;
}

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
  values_[lower(key)] = std::move(value);
}

nlohmann::json SettingsStore::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = values_.find(lower(key));
  return it == values_.end() ? nlohmann::json() : it->second;
}

std::string SettingsStore::GetString(const std::string& key) const {
  nlohmann::json v = Get(key);
  if (v.is_string()) return v.get<std::string>();
  return v.is_null() ? std::string() : v.dump();
}

Application::Application(std::unique_ptr<Core> core, unsigned io_threads, unsigned workers)
    : core_(std::move(core)), runtime_(io_threads, workers), log_(core_->Logger("app")) {
  const toolkit::Config manifest_section = core_->Config("manifest").value_or(toolkit::Config());
  status_ = std::make_unique<StatusManager>(core_->Logger("status"), manifest_section.GetString("version"));
  manifest_ = Manifest::Build(core_->Root(), std::filesystem::current_path().string());
  AddTeardown([this](int) { status_->SetStopping(); });
}

std::unique_ptr<Application> Application::New(const std::string& config_path) {
  return std::make_unique<Application>(Core::New(config_path));
}

Application::~Application() {
  Shutdown();
  if (db_) db_->Stop();
}

void Application::Shutdown() {
  // Discovery waits for its tasks on the I/O threads, so it ends first.
  if (discovery_) discovery_->Stop();
  // Connections and handlers on the I/O threads refer to the members below.
  runtime_.Stop();
}

bool Application::AdoptionEnabled() const {
  auto adoption = core_->Config("adoption");
  return adoption && adoption->GetBool("enable");
}

Error Application::InitializeDatabase() {
  const toolkit::Config migration = core_->Config("migration").value_or(toolkit::Config());
  const toolkit::Config database = core_->Config("database").value_or(toolkit::Config());
  log_->Info("Initial database connection...");
  const auto settings = toolkit::database::ConnSettings::FromConfig(database);
  auto service = toolkit::database::GetDatabaseService(settings.dialect, settings, core_->Logger("database"));
  if (!service) return service.Err();
  db_ = *service;
  db_->Start();
  log_->Info("Check migrations...");
  const auto ms = toolkit::database::MigrationSettings::FromConfig(migration);
  auto migrator = toolkit::database::Migrator::New(core_->Logger("migrator"), settings, ms.path, ms.version);
  if (!migrator) return migrator.Err();
  return (*migrator)->EnsureMigrations();
}

void Application::loadSettings() {
  if (!settings_type_ || !db_) return;
  auto handle = db_->Instance();
  if (!handle) return;
  auto rows = (*handle)->Exec(settings_type_->query);
  if (!rows || rows->empty()) return;  // a read failure leaves the record empty
  const auto row = (*rows)[0];
  const std::size_t n = std::min(settings_type_->fields.size(), static_cast<std::size_t>(row.size()));
  for (std::size_t i = 0; i < n; ++i) {
    const auto& field = row[static_cast<int>(i)];
    settings_.Set(settings_type_->fields[i], field.is_null() ? nlohmann::json() : nlohmann::json(field.c_str()));
  }
}

void Application::Initialize() {
  if (is_init_) {
    log_->Info("Application has been initialized!");
    return;
  }
  log_->Info("Initialize framework...");
  if (Error err = InitializeDatabase()) log_->Fatal("Initialize database failed: {}", err);

  log_->Info("Load app settings...");
  loadSettings();

  log_->Info("Initializing internal websocket server...");
  auto post = [this](std::function<void()> task) { runtime_.Post(std::move(task)); };
  internal_wss_ = std::make_unique<toolkit::websocket::Server>(core_->Logger("internal.wss"), post);
  log_->Info("Initializing external websocket server...");
  external_wss_ = std::make_unique<toolkit::websocket::Server>(core_->Logger("external.wss"), post);

  middlewares_["tos.Auth"] = UserIdentification(users_, core_->Logger("http.auth"));

  if (AdoptionEnabled()) {
    log_->Info("Initializing discovery manager...");
    discovery_ = std::make_unique<discovery::Manager>(runtime_, core_->Logger("discovery"));
  }

  log_->Info("Initializing internal HTTP service...");
  internal_http_ = std::make_unique<HttpService>(*core_, runtime_, true);
  AddMiddlewares(middlewares_);
  log_->Info("Initializing external HTTP service...");
  public_http_ = std::make_unique<HttpService>(*core_, runtime_, false);
  is_init_ = true;
}

void Application::AddMiddlewares(const std::map<std::string, toolkit::http::Middleware>& middlewares) {
  for (const auto& [name, m] : middlewares) {
    internal_http_->Use(m);
    core_->Logger("http")->Info("Initialize customized middleware: {}", name);
  }
}

void Application::SetInternalHTTPApi(const std::vector<API>& apis) {
  for (const auto& api : apis) internal_http_->RegisterHandler(api.method, api.path, api.handler, api.is_public);
}

void Application::SetPublicHTTPApi(const std::vector<API>& apis) {
  for (const auto& api : apis) public_http_->RegisterHandler(api.method, api.path, api.handler, api.is_public);
}

void Application::SetInternalStaticServer(const std::map<std::string, std::string>& prefix_to_dir) {
  for (const auto& [prefix, dir] : prefix_to_dir) internal_http_->RegisterStaticServer(prefix, dir);
}

void Application::SetInternalWSSHandler(toolkit::websocket::Server::MessageHandler h) {
  internal_wss_->SetMessageHandleFunc(std::move(h));
}

void Application::RequestStop() {
  // Only the thread waiting in Start has the stop signals unblocked for sigwait.
  for (int i = 0; i < 500 && !waiting_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (waiting_) pthread_kill(signal_thread_.load(), SIGTERM);
}

Error Application::Start() {
  log_->Info("Starting...");
  try {
    if (discovery_) {
      log_->Info("Start discover routine...");
      discovery_->RunDiscoverRoutine();
      log_->Info("Start external http server...");
    }
    (void)internal_http_->Start();
    (void)public_http_->Start();
    status_->SetReady();
    log_->Info("Started!");

    // A dedicated thread owns the stop signals; everything else has them blocked.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread signals([this, set] {
      signal_thread_ = pthread_self();
      waiting_ = true;
      int sig = 0;
      sigwait(&set, &sig);
      waiting_ = false;
      log_->Info("Received signal: {}", signalName(sig));
      log_->Info("Stopping...");
      for (const auto& f : teardown_) f(sig);
      log_->Info("Stopped!");
    });
    signals.join();
  } catch (const std::exception& e) {
    log_->Error("panic: {}, {}", e.what(), backtraceText());
    log_->Info("start sending crash report...");
    return Errorf("panic: {}", e.what());
  }
  return {};
}

}  // namespace tavri::framework
