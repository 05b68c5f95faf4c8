// The built service against a real PostgreSQL: it starts, answers, keeps its
// application id across restarts, and stops cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/capture.hpp"
#include "support/console_sim.hpp"
#include "support/tempdir.hpp"
#include "toolkit/database/fresh_database.hpp"

namespace {

using namespace std::chrono_literals;


// A port nothing listens on now: the system's choice for a socket bound to
// port 0. A fixed or pid-derived port can be an ephemeral port that another
// test's connection holds.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// Starts the service, waits for "Started!", runs `while_up`, sends SIGTERM; returns the exit status.
int runService(const std::string& config, const std::string& app_log, const std::function<void(pid_t)>& while_up) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(TAVRI_PLAY_BIN, TAVRI_PLAY_BIN, "-c", config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  bool started = false;
  for (int i = 0; i < 300 && !started; ++i) {
    std::this_thread::sleep_for(50ms);
    started = tavri::testing::ReadFile(app_log).find("Started!") != std::string::npos;
  }
  EXPECT_TRUE(started) << tavri::testing::ReadFile(app_log);
  if (started) while_up(pid);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Service, StartsServesAndKeepsItsApplicationId) {
  TAVRI_REQUIRE_SERVICES(svc);
  tavri::toolkit::database::testing::FreshDatabase db(svc);
  tavri::testing::TempDir dir;
  const auto s = db.Settings();
  const int port = freePort();
  nlohmann::json cfg = {
      {"debug", true},
      {"log", {{"level", "info"}, {"folder", dir / "logs"}}},
      {"database", {{"dialect", "postgres"}, {"hostname", s.hostname}, {"port", s.port}, {"username", s.username},
                    {"password", s.password}, {"db", s.db}}},
      {"migration", {{"path", std::string(TAVRI_SOURCE_DIR) + "/migrations"}, {"version", 4}}},
      {"manifest", {{"version", "1"}}},
      {"http", {{"internal", {{"port", port}}}, {"public", {{"port", 0}, {"tlsCert", "/none"}, {"tlsKey", "/none"}}}}},
      {"velmo", nlohmann::json::object()}, {"firmware", nlohmann::json::object()},
      {"analytics", nlohmann::json::object()}, {"recovery", nlohmann::json::object()},
      {"alarm", nlohmann::json::object()}, {"albumart", {{"folder", dir / "art"}}},
      {"supportDumps", {{"debug", {dir / "debug.json"}}}},
  };
  tavri::testing::WriteFile(dir / "c.json", cfg.dump());
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The service manager's notification socket, as the service manager would name it.
  const std::string notify_path = dir / "notify.sock";
  int notify = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", notify_path.c_str());
  ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  setenv("NOTIFY_SOCKET", notify_path.c_str(), 1);
  std::string info, ready, limits;
  // A front end on the event socket is told that the service goes away.
  const std::string listener = "/usr/bin/python3 -c 'import asyncio, websockets\n"
                               "async def main():\n"
                               "  async with websockets.connect(\"ws://127.0.0.1:" + std::to_string(port) +
                               "/api/v1/events\", ping_interval=None) as ws:\n"
                               "    print(\"ready\", flush=True)\n"
                               "    try:\n"
                               "      await asyncio.wait_for(ws.recv(), 30)\n"
                               "    except websockets.ConnectionClosed as e:\n"
                               "      print(\"closed\", e.code, flush=True)\n"
                               "asyncio.run(main())'";
  FILE* front_end = nullptr;
  char said[64] = {};
  EXPECT_EQ(runService(dir / "c.json", dir / "logs/app.log",
                       [&](pid_t pid) {
                         info = tavri::testing::Shell("curl -s " + base + "/api/v1/info");
                         ready = tavri::testing::Shell("curl -s " + base + "/api/v1/info/debug/readyz");
                         limits = tavri::testing::ReadFile("/proc/" + std::to_string(pid) + "/limits");
                         front_end = popen(listener.c_str(), "r");
                         ASSERT_NE(front_end, nullptr);
                         ASSERT_NE(fgets(said, sizeof said, front_end), nullptr);
                         EXPECT_STREQ(said, "ready\n");
                       }),
            0);
  if (front_end) {
    EXPECT_NE(fgets(said, sizeof said, front_end), nullptr);
    EXPECT_STREQ(said, "closed 1001\n");
    pclose(front_end);
  }
  // The descriptor limit was raised to the hard limit at start.
  std::istringstream rows(limits);
  for (std::string row; std::getline(rows, row);) {
    if (row.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(row.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard) << row;
  }
  unsetenv("NOTIFY_SOCKET");
  std::vector<std::string> notes;
  char buf[8192];
  for (ssize_t n; (n = recv(notify, buf, sizeof buf, MSG_DONTWAIT)) > 0;) notes.emplace_back(buf, std::size_t(n));
  close(notify);
  ASSERT_GE(notes.size(), 4u);
  EXPECT_EQ(notes[0], "READY=1");
  ASSERT_EQ(notes[1].rfind("STATUS=", 0), 0u);
  EXPECT_EQ(nlohmann::json::parse(notes[1].substr(7))["controllerStatus"], "READY");
  EXPECT_EQ(notes[notes.size() - 2], "STOPPING=1");
  EXPECT_FALSE(nlohmann::json::parse(notes.back().substr(7))["info"].contains("ready"));
  EXPECT_NE(info.find("\"status\":\"up\""), std::string::npos) << info;
  EXPECT_EQ(ready, R"({"status":"OK","services":[{"name":"db","status":"OK"}]})");
  const auto first = db.Query("SELECT application_id::text FROM settings");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0][0].size(), 36u);
  EXPECT_EQ(db.Query("SELECT count(*) FROM analytics")[0][0], "1");

  std::filesystem::remove(dir.Path() / "logs/app.log");
  EXPECT_EQ(runService(dir / "c.json", dir / "logs/app.log", [](pid_t) {}), 0);
  EXPECT_EQ(db.Query("SELECT application_id::text FROM settings"), first) << "the second start reuses the id";
  EXPECT_EQ(db.Query("SELECT count(*) FROM analytics")[0][0], "1");
}

// Reads KEY=VALUE lines.
std::map<std::string, std::string> readEnv(const std::string& path) {
  std::map<std::string, std::string> kv;
  std::istringstream in(tavri::testing::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (auto eq = line.find('='); eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

TEST(Service, ReadinessFollowsADatabaseRestart) {
  TAVRI_REQUIRE_SERVICES(shared);  // the scripts and packages are in place
  // A cluster of its own, so that stopping it disturbs no other test.
  tavri::testing::TempDir dir;
  const std::string services = std::string("TAVRI_SERVICES_DIR=") + (dir / "svc") + " " + TAVRI_SOURCE_DIR +
                               "/scripts/services.sh ";
  tavri::testing::Shell(services + "start >/dev/null 2>&1");
  auto env = readEnv(dir / "svc/services.env");
  ASSERT_FALSE(env["TAVRI_PG_PORT"].empty()) << "private services did not start";
  const std::string data = env["TAVRI_SERVICES_TMP"] + "/pg/data";
  const std::string pg_ctl = "runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D " + data;
  const std::string opts = "-c listen_addresses=127.0.0.1 -p " + env["TAVRI_PG_PORT"] +
                           " -c unix_socket_directories=" + env["TAVRI_SERVICES_TMP"] + "/pgsock -c fsync=off";

  const int port = freePort();
  nlohmann::json cfg = {
      {"debug", true},
      {"log", {{"level", "info"}, {"folder", dir / "logs"}}},
      {"database", {{"dialect", "postgres"}, {"hostname", "127.0.0.1"}, {"port", std::stoi(env["TAVRI_PG_PORT"])},
                    {"username", env["TAVRI_PG_USER"]}, {"password", env["TAVRI_PG_PASSWORD"]},
                    {"db", env["TAVRI_PG_DB"]}}},
      {"migration", {{"path", std::string(TAVRI_SOURCE_DIR) + "/migrations"}, {"version", 4}}},
      {"manifest", {{"version", "1"}}},
      {"http", {{"internal", {{"port", port}}}, {"public", {{"port", 0}, {"tlsCert", "/none"}, {"tlsKey", "/none"}}}}},
      {"velmo", nlohmann::json::object()}, {"firmware", nlohmann::json::object()},
      {"analytics", nlohmann::json::object()}, {"recovery", nlohmann::json::object()},
      {"alarm", nlohmann::json::object()}, {"albumart", {{"folder", dir / "art"}}},
      {"supportDumps", nlohmann::json::object()},
  };
  tavri::testing::WriteFile(dir / "c.json", cfg.dump());
  const std::string readyz = "curl -s -w ' %{http_code}' http://127.0.0.1:" + std::to_string(port) +
                             "/api/v1/info/debug/readyz";
  std::string up, down, back;
  EXPECT_EQ(runService(dir / "c.json", dir / "logs/app.log",
                       [&](pid_t) {
                         up = tavri::testing::Shell(readyz);
                         tavri::testing::Shell(pg_ctl + " -m fast -w stop >/dev/null 2>&1");
                         down = tavri::testing::Shell(readyz);
                         tavri::testing::Shell(pg_ctl + " -l " + env["TAVRI_SERVICES_TMP"] + "/pg/restart.log -w -o '" +
                                               opts + "' start >/dev/null 2>&1");
                         for (int i = 0; i < 50; ++i) {
                           back = tavri::testing::Shell(readyz);
                           if (back.find(" 200") != std::string::npos) break;
                           std::this_thread::sleep_for(100ms);
                         }
                       }),
            0);
  tavri::testing::Shell(services + "stop >/dev/null 2>&1");
  EXPECT_EQ(up, R"({"status":"OK","services":[{"name":"db","status":"OK"}]} 200)");
  EXPECT_EQ(down.rfind(R"({"status":"NOT OK","services":[{"name":"db","status":"NOT OK","error":")", 0), 0u) << down;
  EXPECT_NE(down.find(" 500"), std::string::npos) << down;
  EXPECT_EQ(back, R"({"status":"OK","services":[{"name":"db","status":"OK"}]} 200)") << "no restart of the service";
}

// The console core's endpoints on the built service, with console-sim as the
// console core it connects to.
TEST(Service, AnswersTheConsoleCore) {
  TAVRI_REQUIRE_SERVICES(svc);
  tavri::toolkit::database::testing::FreshDatabase db(svc);
  tavri::testing::TempDir dir;
  tavri::testing::ConsoleSim sim;
  const auto s = db.Settings();
  const int port = freePort();
  nlohmann::json cfg = {
      {"log", {{"level", "info"}, {"folder", dir / "logs"}}},
      {"database", {{"dialect", "postgres"}, {"hostname", s.hostname}, {"port", s.port}, {"username", s.username},
                    {"password", s.password}, {"db", s.db}}},
      {"migration", {{"path", std::string(TAVRI_SOURCE_DIR) + "/migrations"}, {"version", 4}}},
      {"manifest", {{"name", "tavri-play"}, {"version", "1.2.3"}}},
      {"http", {{"internal", {{"port", port}}}, {"public", {{"port", 0}, {"tlsCert", "/none"}, {"tlsKey", "/none"}}}}},
      {"velmo", {{"host", "127.0.0.1:" + sim.port}, {"grpcAddress", "127.0.0.1:" + sim.grpc}, {"retryInterval", "1s"}}},
      {"firmware", nlohmann::json::object()}, {"analytics", nlohmann::json::object()},
      {"recovery", nlohmann::json::object()}, {"alarm", nlohmann::json::object()},
      {"albumart", {{"folder", dir / "art"}}},
      {"supportDumps", {{"debug", {dir / "debug.json", dir / "missing.json"}}}},
  };
  tavri::testing::WriteFile(dir / "c.json", cfg.dump());
  tavri::testing::WriteFile(dir / "a-file", "x");
  std::filesystem::create_directory(dir / "dump");
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/api";
  const std::string console_agent = "-A 'velmo/2 Tavri-OS/4.0.6'";
  std::map<std::string, std::string> got;
  EXPECT_EQ(runService(dir / "c.json", dir / "logs/app.log",
                       [&](pid_t) {
                         auto curl = [](const std::string& args) {
                           return tavri::testing::Shell("curl -s -w ' %{http_code}' " + args);
                         };
                         got["manifest"] = curl(base + "/velmo/manifest");
                         got["status"] = curl(base + "/velmo/status");
                         got["health"] = curl(base + "/sys/healthcheck");
                         got["storage state"] = curl(base + "/sys/storage/state");
                         got["dm browser"] = curl("-A 'Mozilla/5.0' -X POST -d x " + base + "/velmo/cloud-dm");
                         got["dm forwarded"] =
                             curl(console_agent + " -H 'X-Forwarded-For: 10.0.0.1' -X POST -d x " + base + "/velmo/cloud-dm");
                         got["dm console"] = curl(console_agent + " -X POST -d x " + base + "/velmo/cloud-dm");
                         got["export file"] = curl("-X POST -d '{\"dir\": \"" + dir / "a-file" + "\"}' " + base +
                                                   "/velmo/backup/export");
                         got["export dir"] =
                             curl("-X POST -d '{\"dir\": \"" + dir.Path().string() + "\"}' " + base + "/velmo/backup/export");
                         got["import dir"] =
                             curl("-X POST -d '{\"dir\": \"" + dir.Path().string() + "\"}' " + base + "/velmo/backup/import");
                         got["dump"] =
                             curl("-X POST -d '{\"dir\": \"" + dir / "dump" + "\"}' " + base + "/velmo/support-dump");
                         got["export relative"] = curl("-X POST -d '{\"dir\": \"tmp\"}' " + base + "/velmo/backup/export");
                         for (int i = 0; i < 100; ++i) {
                           if (tavri::testing::ReadFile(dir / "logs/velmo.log").find("websocket client is connected to") !=
                               std::string::npos)
                             break;
                           std::this_thread::sleep_for(50ms);
                         }
                       }),
            0);
  const auto manifest = nlohmann::json::parse(got["manifest"].substr(0, got["manifest"].size() - 4), nullptr, false);
  ASSERT_EQ(manifest["apps"].size(), 1u) << got["manifest"];
  EXPECT_EQ(manifest["apps"][0].size(), 9u) << got["manifest"];
  EXPECT_EQ(got["manifest"].substr(got["manifest"].size() - 4), " 200");
  EXPECT_NE(got["status"].find("\"controllerStatus\":\"READY\""), std::string::npos) << got["status"];
  EXPECT_EQ(got["health"], R"({"err":null,"type":"single","data":"OK"} 200)");
  // console-sim plays a console model without a storage rule.
  EXPECT_EQ(got["storage state"], R"({"err":null,"type":"single","data":{"ready":false}} 200)");
  for (const char* refused : {"dm browser", "dm forwarded"}) {
    EXPECT_EQ(got[refused].substr(got[refused].size() - 4), " 403") << refused;
    EXPECT_NE(got[refused].find("Forbidden"), std::string::npos) << got[refused];
  }
  // It reached the cloud manager, which has no listener yet.
  EXPECT_EQ(got["dm console"], "no DM listener registered 404");
  EXPECT_NE(got["export file"].find("dir is not a directory"), std::string::npos) << got["export file"];
  EXPECT_EQ(got["export file"].substr(got["export file"].size() - 4), " 400");
  // The recovery service writes the console's backup file and reads it back.
  EXPECT_EQ(got["export dir"], R"({"err":null,"type":"single","data":"OK"} 200)");
  EXPECT_TRUE(std::filesystem::exists(dir / "config.json"));
  EXPECT_EQ(got["import dir"], R"({"err":null,"type":"single","data":"OK"} 200)");
  EXPECT_NE(tavri::testing::ReadFile(dir / "logs/velmo.log").find("restore imported"), std::string::npos);
  EXPECT_EQ(got["export relative"].substr(got["export relative"].size() - 4), " 400");
  // The support hook wrote the diagnostic report, which was copied; a
  // missing file of the dump is logged and the rest still copied.
  EXPECT_EQ(got["dump"], R"({"err":null,"type":"single","data":"OK"} 200)");
  EXPECT_NE(tavri::testing::ReadFile(dir / "dump/debug/debug.json").find(R"("status":"up")"), std::string::npos);
  EXPECT_NE(tavri::testing::ReadFile(dir / "logs/velmo.log").find("stat: "), std::string::npos);
  EXPECT_NE(tavri::testing::ReadFile(dir / "logs/velmo.log").find("websocket client is connected to"),
            std::string::npos);
  EXPECT_NE(tavri::testing::ReadFile(dir / "logs/app.log").find("Disconnecting velmo..."), std::string::npos);
}

}  // namespace
