// The built service against a real PostgreSQL: it starts, answers, keeps its
// application id across restarts, and stops cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/capture.hpp"
#include "support/tempdir.hpp"
#include "toolkit/database/fresh_database.hpp"

namespace {

using namespace std::chrono_literals;


// Starts the service, waits for "Started!", runs `while_up`, sends SIGTERM; returns the exit status.
int runService(const std::string& config, const std::string& app_log, const std::function<void()>& while_up) {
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
  if (started) while_up();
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
  const int port = 20000 + getpid() % 20000;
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
  std::string info, ready;
  EXPECT_EQ(runService(dir / "c.json", dir / "logs/app.log",
                       [&] {
                         info = tavri::testing::Shell("curl -s " + base + "/api/v1/info");
                         ready = tavri::testing::Shell("curl -s " + base + "/api/v1/info/debug/readyz");
                       }),
            0);
  EXPECT_NE(info.find("\"status\":\"up\""), std::string::npos) << info;
  EXPECT_EQ(ready, R"({"status":"OK","services":[{"name":"db","status":"OK"}]})");
  const auto first = db.Query("SELECT application_id::text FROM settings");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0][0].size(), 36u);
  EXPECT_EQ(db.Query("SELECT count(*) FROM analytics")[0][0], "1");

  std::filesystem::remove(dir.Path() / "logs/app.log");
  EXPECT_EQ(runService(dir / "c.json", dir / "logs/app.log", [] {}), 0);
  EXPECT_EQ(db.Query("SELECT application_id::text FROM settings"), first) << "the second start reuses the id";
  EXPECT_EQ(db.Query("SELECT count(*) FROM analytics")[0][0], "1");
}

}  // namespace
