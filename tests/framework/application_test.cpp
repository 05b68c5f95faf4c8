/*
 * Runs the status reporter, the manifest reader, the application life cycle and the event
 * registry, with real sockets, databases and log files where the behaviour depends on them. The
 * status tests inject a sender that collects messages, then repeat the path over a Unix socket.
 * The application tests build a Core from JSON text and go through Initialize, Start and
 * RequestStop, reading the outcome back from the log files in a temporary folder. Order matters
 * there: the schema and its settings row must exist before Initialize reads them, and the stop
 * comes from a second thread because the main one is inside Initialize or Start.
 */
#include "framework/app/application.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "support/capture.hpp"
#include "support/tempdir.hpp"
#include "toolkit/database/migrator.hpp"
#include "toolkit/database/settings.hpp"
#include "toolkit/database/fresh_database.hpp"

namespace tavri::framework {
namespace {

using Json = nlohmann::ordered_json;

using testing::MemorySink;

// The sink is moved into the logger, so a test that wants to read the text later keeps its own
// shared pointer to it.
std::shared_ptr<toolkit::Logger> memoryLogger(std::shared_ptr<MemorySink> sink) {
  return testing::MemoryLogger("status", std::move(sink), toolkit::Level::Info);
}

TEST(StatusManager, ReportsEachChange) {
  std::vector<std::string> sent;
  auto sink = std::make_shared<MemorySink>();
  // The injected sender stands in for the service manager's socket. It keeps each message in order
  // and returns an empty Error, which counts as success.
  StatusManager status(memoryLogger(sink), "1.2.3", [&](const std::string& m) { sent.push_back(m); return Error(); },
                       [] { return true; });
  Json before = status.Status();
  EXPECT_EQ(before["isConfigured"], true);
  EXPECT_EQ(before["version"], "1.2.3");
  EXPECT_EQ(before["controllerStatus"], "BUSY");
  // Absence is tested with contains, because operator[] on a mutable json object would insert the
  // missing key with a null value and spoil later checks.
  EXPECT_TRUE(before["info"].contains("startedAt"));
  EXPECT_FALSE(before["info"].contains("ready"));
  EXPECT_FALSE(before.contains("restorePercentage"));

  status.SetReady();
  // One state change sends two messages, the bare state first and the JSON record after it. The
  // count is asserted first so that the indexing below stays in range.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "READY=1");
  ASSERT_EQ(sent[1].rfind("STATUS=", 0), 0u);
  // The prefix STATUS= is seven characters long, so substr(7) leaves just the JSON.
  Json ready = Json::parse(sent[1].substr(7));
  EXPECT_EQ(ready["controllerStatus"], "READY");
  EXPECT_TRUE(ready["info"].contains("ready"));
  EXPECT_TRUE(ready["info"].contains("timestamp"));
  const auto keys = [](const Json& object) {
    std::vector<std::string> out;
    for (const auto& item : object.items()) out.push_back(item.key());
    return out;
  };
  // The record is parsed as ordered_json, so this comparison fixes the order of the keys as well
  // as their presence. With plain json the keys would come back sorted and a changed order would
  // pass.
  EXPECT_EQ(keys(ready),
            (std::vector<std::string>{"isConfigured", "version", "info", "controllerStatus"}));
  EXPECT_EQ(keys(ready["info"]), (std::vector<std::string>{"startedAt", "ready", "timestamp"}));

  status.SetRestoreBusy();
  status.SetRestorePercentage(40);
  // The latest message is the one to look at, since each restore call pushes a new status record.
  // A percentage of 40 arrives as a number beside the BUSY state.
  EXPECT_EQ(Json::parse(sent.back().substr(7))["restorePercentage"], 40);
  EXPECT_EQ(Json::parse(sent.back().substr(7))["controllerStatus"], "BUSY");
  status.SetRestoreReady();
  // Ending the restore removes the percentage key altogether instead of leaving it at 100 or 0.
  EXPECT_FALSE(Json::parse(sent.back().substr(7)).contains("restorePercentage"));

  status.SetStopping();
  // The stop also sends a pair, so STOPPING=1 is the last message but one and the status record
  // follows it. That record has lost its ready time.
  EXPECT_EQ(sent[sent.size() - 2], "STOPPING=1");
  EXPECT_FALSE(Json::parse(sent.back().substr(7))["info"].contains("ready"));

  // A sender that fails must not break the caller: the error ends up as a log line with the
  // sender's own text at the end.
  StatusManager failing(memoryLogger(sink), "v", [](const std::string&) { return Error::New("boom"); },
                        [] { return true; });
  failing.SetReady();
  EXPECT_NE(sink->Text().find("[error] status - send sd_notify failed: boom"), std::string::npos);
  // With no sender at all the manager logs the situation at info level, not as an error.
  StatusManager absent(memoryLogger(sink), "v", {}, [] { return false; });
  absent.SetReady();
  EXPECT_NE(sink->Text().find("[info] status - sd_notify not supported"), std::string::npos);
}

TEST(StatusManager, TalksToARealNotifySocket) {
  testing::TempDir dir;
  const std::string path = dir / "notify.sock";
  // A datagram socket keeps message boundaries, so each recv below returns exactly one
  // notification even though two are sent back to back.
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The variable is set before the manager is built and removed after SetReady returns, so it is
  // present for both construction and sending. Removing it keeps later tests in this process from
  // talking to a dead socket.
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  StatusManager status(memoryLogger(std::make_shared<MemorySink>()), "9");
  status.SetReady();
  unsetenv("NOTIFY_SOCKET");
  char buf[4096];
  // MSG_DONTWAIT makes a missing message fail the test at once instead of hanging it. No wait is
  // needed, as a local datagram is already queued when the send returns.
  ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, std::size_t(n)), "READY=1");
  n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  // The comparison stops after the version because the rest of the record holds times that differ
  // from run to run.
  EXPECT_EQ(std::string(buf, std::size_t(n)).rfind("STATUS={\"isConfigured\":true,\"version\":\"9\"", 0), 0u);
  close(fd);
}

TEST(Manifest, UiDirAndVersion) {
  const struct {
    const char* json;
    const char* ui_dir;
    const char* ui_version;
  } cases[] = {
      {R"({"manifest": {"version": "2.0", "ui": {"dir": "ui"}}})", "/srv/ui", "2.0"},
      {R"({"manifest": {"version": "2.0", "ui": {"dir": "/opt/ui", "version": "7"}}})", "/opt/ui", "7"},
  };
  for (const auto& c : cases) {
    // A relative directory is joined to the given root, so "ui" under "/srv" becomes "/srv/ui",
    // while "/opt/ui" is kept as it is. Without a version of its own the UI takes the manifest's,
    // here "2.0".
    Manifest m = Manifest::Build(*toolkit::Config::Parse(c.json), "/srv");
    EXPECT_EQ(m.ui_dir, c.ui_dir);
    EXPECT_EQ(m.ui_version, c.ui_version);
  }
  auto full = toolkit::Config::Parse(R"({"manifest": {"name": "tavri-play", "type": "app", "version": "1",
      "ui": {"dir": "/u", "cdn": "c", "index": "i.html", "version": "3", "swaiVersion": 4}},
      "http": {"internal": {"port": 8089}}})");
  // The dumped text fixes the key order too. The port 8089 comes from http.internal, outside the
  // manifest section, and swaiVersion stays a number while the other versions are strings.
  EXPECT_EQ(Manifest::Build(*full, "/").ToJson().dump(),
            R"({"name":"tavri-play","type":"app","port":8089,"uiDir":"/u","uiCdn":"c","uiIndex":"i.html","uiVersion":"3","version":"1","swaiVersion":4})");
}

TEST(Application, InitializeStartAndStop) {
  TAVRI_REQUIRE_SERVICES(svc);
  toolkit::database::testing::FreshDatabase db(svc);
  testing::TempDir dir;
  const auto s = db.Settings();
  // Port 0 lets the system pick a free port, so parallel runs do not collide. The certificate
  // paths do not exist on purpose, which makes the public server fail while the internal one can
  // start.
  Json cfg = {
      {"log", {{"level", "info"}, {"folder", dir / "logs"}}},
      {"database",
       {{"dialect", "postgres"}, {"hostname", s.hostname}, {"port", s.port}, {"username", s.username},
        {"password", s.password}, {"db", s.db}}},
      {"migration", {{"path", std::string(TAVRI_SOURCE_DIR) + "/migrations"}, {"version", 4}}},
      {"manifest", {{"version", "5.0"}}},
      {"http", {{"internal", {{"port", 0}}}, {"public", {{"port", 0}, {"tlsCert", "/none"}, {"tlsKey", "/none"}}}}},
  };
  auto app = std::make_unique<Application>(std::make_unique<Core>(*toolkit::Config::Parse(cfg.dump())));
  // The names pair up with the selected columns by position: application_id is read as
  // ApplicationID and space_name as SpaceName. Adding a column to the query means adding a name at
  // the same place.
  app->SetAppSettings({"SELECT application_id::text, space_name FROM settings LIMIT 1", {"ApplicationID", "SpaceName"}});
  // A database migrated and holding its settings row before the application reads it.
  auto migrator = toolkit::database::Migrator::New(testing::MemoryLogger("migrator", std::make_shared<MemorySink>()),
                                                   s, std::string(TAVRI_SOURCE_DIR) + "/migrations", 4);
  ASSERT_TRUE(migrator);
  ASSERT_FALSE((*migrator)->EnsureMigrations());
  db.Query("INSERT INTO settings (application_id, space_name) VALUES ('11111111-2222-4333-8444-555555555555', 'Lobby')");
  EXPECT_FALSE(app->Initialize());
  // A second Initialize must succeed as well, so calling it again on an initialized application is
  // not an error.
  EXPECT_FALSE(app->Initialize());
  ASSERT_TRUE(app->DBService());
  // Settings are looked up without regard to case: the names were registered as ApplicationID and
  // SpaceName but are asked for in lower and upper case.
  EXPECT_EQ(app->Settings().GetString("applicationid"), "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(app->Settings().GetString("SPACENAME"), "Lobby");

  std::atomic<bool> stopped_in_order{false};
  // The teardown receives the number of the signal that ended the run. A requested stop has to
  // look like SIGTERM here, which also explains the "terminated" line in the log.
  app->AddTeardown([&](int sig) { stopped_in_order = sig == SIGTERM; });
  // This thread may run before Start has begun or after it. Start must return in both cases, so a
  // stop that comes early may not be lost.
  std::thread stopper([&] { app->RequestStop(); });
  EXPECT_FALSE(app->Start());
  stopper.join();
  EXPECT_TRUE(stopped_in_order);

  const std::string log = testing::ReadFile(dir.Path() / "logs/app.log");
  for (const char* line : {"Initialize framework...", "Initial database connection...", "Check migrations...",
                           "Load app settings...", "Application has been initialized!", "Starting...", "Started!",
                           "Received signal: terminated", "Stopping...", "Stopped!"}) {
    EXPECT_NE(log.find(std::string("[info] app - ") + line + "\n"), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("Start discover routine..."), std::string::npos) << "adoption is off";
  EXPECT_NE(testing::ReadFile(dir.Path() / "logs/http.log").find("failed to start external server"),
            std::string::npos)
      << "the public server fails alone; the service runs on";
  EXPECT_EQ(db.Query("SELECT version, dirty FROM schema_migrations")[0][0], "4");
}

TEST(Application, AStopDuringDatabaseRetriesEndsStartUpAtOnce) {
  testing::TempDir dir;
  Json cfg = {
      {"log", {{"level", "info"}, {"folder", dir / "logs"}}},
      {"database",
       {{"dialect", "postgres"}, {"hostname", "127.0.0.1"},
        {"port", toolkit::database::testing::ClosedPort()}, {"username", "u"}, {"password", "p"}, {"db", "d"}}},
      {"migration", {{"path", std::string(TAVRI_SOURCE_DIR) + "/migrations"}, {"version", 4}}},
      {"http", {{"internal", {{"port", 0}}}, {"public", {{"port", 0}}}}},
  };
  Application app(std::make_unique<Core>(*toolkit::Config::Parse(cfg.dump())));
  std::thread stopper([&] {
    // The delay lets Initialize get as far as the failing connection, so that the stop arrives
    // while it is retrying.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    app.RequestStop();
  });
  // Five retries with back-off would take several seconds; the stop ends them.
  const auto begun = std::chrono::steady_clock::now();
  // The result must be the stop error and not the last connection error, which is how a caller
  // tells a wanted end from a failed start.
  EXPECT_TRUE(Is(app.Initialize(), ErrStopped));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
  const std::string log = testing::ReadFile(dir.Path() / "logs/app.log");
  EXPECT_NE(log.find("[info] app - Received signal: terminated\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[info] app - Stopped!\n"), std::string::npos);
}

}  // namespace
}  // namespace tavri::framework

namespace tavri::framework {
namespace {

TEST(EventRegistry, SubjectsNotifyOnChangeOnly) {
  EventRegistry registry;
  // Asking for a subject does not create it; the first subscription does.
  EXPECT_EQ(registry.GetSubject("userChanged"), nullptr);
  std::vector<nlohmann::json> heard;
  EventRegistry::Subscriber first([&](const nlohmann::json& v) { heard.push_back(v); });
  // This subscriber wraps the value under a key of its own, so the shared list shows which of the
  // two was called.
  EventRegistry::Subscriber second([&](const nlohmann::json& v) { heard.push_back({{"second", v}}); });
  registry.Subscribe("userChanged", first);
  registry.Subscribe("userChanged", second);
  auto subject = registry.GetSubject("userChanged");
  ASSERT_NE(subject, nullptr);
  // A userChanged subject starts as an empty object, whereas the subject "other" at the end of
  // this test starts as null. The initial value depends on the name.
  EXPECT_EQ(subject->Get(), nlohmann::json::object());
  const nlohmann::json change = {{"action", "update"}, {"user", {{"username", "ann"}}}};
  subject->Update(change);
  subject->Update(change);  // equal: nobody hears of it
  // One effective change reaches two subscribers, which gives two entries, in the order of
  // subscription.
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0], change);
  EXPECT_EQ(heard[1], (nlohmann::json{{"second", change}}));
  registry.Unsubscribe("userChanged", first.ID);
  // Removing a subscriber from a subject that was never created must do nothing.
  registry.Unsubscribe("nothing", first.ID);
  subject->Update({{"action", "delete"}});
  // Only the remaining subscriber adds an entry, so the count goes from two to three.
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_TRUE(heard[2].contains("second"));
  registry.Subscribe("other", first);
  EXPECT_TRUE(registry.GetSubject("other")->Get().is_null());
}

}  // namespace
}  // namespace tavri::framework
