// The application's Start fault path: the fault is logged, a crash report
// goes to the crash-report service (analytics-sim), and Start reports the
// failure. The fault is injected (test builds only).
#include <gtest/gtest.h>

#include <cstdlib>

#include "analytics_sim.hpp"
#include "framework/app/application.hpp"
#include "support/capture.hpp"
#include "support/tempdir.hpp"
#include "toolkit/database/fresh_database.hpp"
#include "toolkit/database/settings.hpp"

namespace tavri::framework {
namespace {

using Json = nlohmann::ordered_json;

// The parameter is the HTTP status with which the crash-report service answers.
class CrashReport : public ::testing::TestWithParam<int> {};

TEST_P(CrashReport, StartFaultSendsOne) {
#ifndef TAVRI_FAULT_INJECTION
  // GTEST_SKIP returns from the test, so a build without the injection does not go on to wait for
  // a fault that cannot happen.
  GTEST_SKIP() << "built without fault injection";
#endif
  TAVRI_REQUIRE_SERVICES(svc);
  toolkit::database::testing::FreshDatabase db(svc);
  testing::TempDir dir;
  testing::AnalyticsSim sim;
  const int answer = GetParam();
  // Without a script the service accepts the report, so the 200 run needs none.
  if (answer != 200) sim.Script(R"({"path":"/v1/crash","status":)" + std::to_string(answer) + "}");
  const auto s = db.Settings();
  // No release section: the production host.
  Json cfg = {
      {"log", {{"level", "info"}, {"folder", dir / "logs"}}},
      {"database",
       {{"dialect", "postgres"},
        {"hostname", s.hostname},
        {"port", s.port},
        {"username", s.username},
        {"password", s.password},
        {"db", s.db}}},
      {"migration", {{"path", std::string(TAVRI_SOURCE_DIR) + "/migrations"}, {"version", 4}}},
      {"manifest", {{"name", "tavri-play"}, {"version", "5.0"}}},
      {"analytics",
       {{"cron", "@every 24h"},
        {"crashURL", sim.Base("prod")},
        {"crashDevURL", sim.Base("dev")},
        {"traceURL", sim.Base("prod")},
        {"traceDevURL", sim.Base("dev")}}},
      {"http",
       {{"internal", {{"port", 0}}},
        {"public", {{"port", 0}, {"tlsCert", "/none"}, {"tlsKey", "/none"}}}}},
  };
  auto app =
      std::make_unique<Application>(std::make_unique<Core>(*toolkit::Config::Parse(cfg.dump())));
  // This query supplies the application id and is set before Initialize.
  app->SetAppSettings({"SELECT application_id::text FROM settings LIMIT 1", {"ApplicationID"}});
  ASSERT_FALSE(app->Initialize());
  ASSERT_NE(app->AnalyticsManager(), nullptr);
  // Replaces the id with a known value, which the report checked below must carry.
  app->Settings().Set("applicationId", "11111111-2222-4333-8444-555555555555");

  ::setenv("TAVRI_INJECT_FAULT", "start", 1);
  // The variable is set just around this call, so the fault cannot leak into the next run. Start
  // hands the fault back as an Error instead of letting it escape.
  const Error err = app->Start();
  ::unsetenv("TAVRI_INJECT_FAULT");
  EXPECT_EQ(err.Text(), "panic: injected start fault");

  const auto reqs = sim.Requests();
  // Exactly one request in both runs: a report refused with 500 is not sent again.
  ASSERT_EQ(reqs.size(), 1u) << reqs.dump();
  EXPECT_EQ(reqs[0]["listener"], "prod");
  EXPECT_EQ(reqs[0]["path"], "/v1/crash");
  EXPECT_EQ(reqs[0]["violation"], nullptr);
  const auto& body = reqs[0]["json"];
  EXPECT_EQ(body["type"], "app_crash");
  // The product line is the manifest name with "_application" added.
  EXPECT_EQ(body["product_line"], "tavri-play_application");
  EXPECT_EQ(body["version"], "5.0");
  EXPECT_EQ(body["anonymous_application_id"], "11111111-2222-4333-8444-555555555555");
  // The trace text differs between builds, so it need only be non-empty.
  EXPECT_FALSE(body["crash_log"].get<std::string>().empty());

  const std::string log = testing::ReadFile(dir.Path() / "logs/app.log");
  const auto notification = log.find("[info] app - Initializing notification manager...\n");
  const auto analytics = log.find("[info] app - Initializing analytics manager...\n");
  EXPECT_NE(analytics, std::string::npos);
  // A missing notification line would give npos, the largest value, so this comparison fails for
  // absence as well as for wrong order.
  EXPECT_LT(notification, analytics);
  EXPECT_NE(log.find("[error] app - panic: injected start fault, "), std::string::npos);
  EXPECT_NE(log.find("[info] app - start sending crash report...\n"), std::string::npos);
  const auto failed = log.find(
      "[error] app - send crash report err: sent crash report was not accepted, status code: "
      "500\n");
  // The refusal is logged in the 500 run and absent in the 200 run, while the error returned by
  // Start is the same in both.
  EXPECT_EQ(failed != std::string::npos, answer == 500) << log;
  app->Shutdown();
}

INSTANTIATE_TEST_SUITE_P(Answers, CrashReport, ::testing::Values(200, 500));

}  // namespace
}  // namespace tavri::framework
