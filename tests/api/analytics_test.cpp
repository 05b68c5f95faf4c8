// The usage statistics routes over the real analytics core (PostgreSQL of
// scripts/services.sh): the debug switch, the id pattern and the answers.
#include <gtest/gtest.h>

#include "../business/analytics/fixture.hpp"
#include "api/analytics_handlers.hpp"
#include "api/routes.hpp"
#include "toolkit/http/router.hpp"

namespace tavri::api {
namespace {

using Json = nlohmann::json;
namespace device = business::device;
using namespace std::chrono_literals;

// Runs requests through the internal route table against the real statistics core. The table is
// rebuilt from the given configuration on each call, so one test can compare the routes with debug
// on and off.
class AnalyticsRoutesTest : public business::analytics::testing::StatsFixture {
 protected:
  void SetUp() override {
    StatsFixture::SetUp();
    // After a skip in the base SetUp there may be no core to point to.
    if (IsSkipped()) return;
    // A plain pointer that does not own the core. It has to be set before serve() or Internal()
    // builds the table from handlers_.
    handlers_.analytics = core_.get();
  }

  // Serves one request through the internal route table of `root`.
  std::pair<int, Json> serve(const toolkit::Config& root, const std::string& path) {
    toolkit::http::Router router("", nullptr);
    auto& api = router.SubRouter("/api");
    for (auto& r : Internal(root, resp_, handlers_)) api.Handle(r.method, r.path, r.handler);
    toolkit::http::Request req;
    req.method = "GET";
    req.path = path;
    toolkit::http::Response resp;
    router.Serve(req, resp);
    return {resp.status, Json::parse(resp.body, nullptr, false)};
  }

  toolkit::http::RespLogger resp_{nullptr};
  Handlers handlers_;
  const toolkit::Config debug_{nlohmann::json{{"debug", true}}};
};

TEST_F(AnalyticsRoutesTest, OnlyWithDebug) {
  const toolkit::Config off{nlohmann::json{{"debug", false}}};
  // With debug off the routes are missing from the table, so even the aggregate answers 404 and
  // not a refusal.
  EXPECT_EQ(serve(off, "/api/v1/info/analytics").first, 404);
  EXPECT_EQ(serve(off, "/api/v1/info/analytics/" + toolkit::NewUUID()).first, 404);
  EXPECT_EQ(serve(debug_, "/api/v1/info/analytics").first, 200);
  // After the readiness and liveness routes.
  std::vector<std::string> paths;
  for (const auto& r : Internal(debug_, resp_, handlers_)) paths.push_back(r.path);
  // Must stop the test on failure: the indexes below are unsigned, and size() - 3 would wrap
  // around on a shorter list.
  ASSERT_GE(paths.size(), 4u);
  EXPECT_EQ(paths[paths.size() - 3], "/v1/info/debug/livez");
  EXPECT_EQ(paths[paths.size() - 2], "/v1/info/analytics");
}

// Reads one device before and after the clock moves, then the aggregate, then the IDs that give no
// statistics.
TEST_F(AnalyticsRoutesTest, Answers) {
  device::Device d = Store("lineIn");
  const device::Device rowless = Store("lineIn", "", false);
  ASSERT_EQ(serve(debug_, "/api/v1/info/analytics/" + d.ID).first, 200);
  clock_.Advance(41s);  // 42 s after the first fold

  auto [status, body] = serve(debug_, "/api/v1/info/analytics/" + d.ID);
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["type"], "single");
  EXPECT_EQ(body["data"]["device_id"], d.ID);
  EXPECT_EQ(body["data"]["source"]["line_in"], 42);
  // Levels are object keys and therefore strings; the value is the time spent at that level, here
  // 42 s at volume 30.
  EXPECT_EQ(body["data"]["volume_level"], (Json{{"30", 42}}));
  EXPECT_EQ(body["data"]["eq"]["bass_level"], (Json{{"0", 42}}));

  auto agg = serve(debug_, "/api/v1/info/analytics");
  ASSERT_EQ(agg.first, 200);
  EXPECT_EQ(agg.second["type"], "single");
  EXPECT_FALSE(agg.second["data"].contains("id"));
  EXPECT_EQ(agg.second["data"]["source"]["line_in"], 43);

  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/api/v1/info/analytics/" + rowless.ID, 500},  // stored, no statistics row
      {"/api/v1/info/analytics/0b9c8e3c-1111-4000-8000-00000000000a", 404},  // not stored
      {"/api/v1/info/analytics/0B9C8E3C-1111-4000-8000-00000000000A", 404},  // no route
      {"/api/v1/info/analytics/not-a-uuid", 404},
  };
  for (const auto& c : cases) EXPECT_EQ(serve(debug_, c.path).first, c.status) << c.path;
  // Several causes end in 404, so the error text is needed to show that this one came from the
  // device lookup and not from the router.
  auto missing = serve(debug_, "/api/v1/info/analytics/0b9c8e3c-1111-4000-8000-00000000000a");
  EXPECT_EQ(missing.second["err"]["metadata"]["error"],
            "id[0b9c8e3c-1111-4000-8000-00000000000a]: device entry not found");
}

// Calls the handler directly, since the route's ID pattern would turn "zz" away first. The handler
// keeps its own check and answers 400.
TEST_F(AnalyticsRoutesTest, HandlerRefusesAnIdThatIsNoUUID) {
  analytics::Handlers h(resp_, *core_);
  toolkit::http::Request req;
  req.vars["deviceID"] = "zz";
  toolkit::http::Response resp;
  toolkit::http::Context ctx(req, resp);
  h.QueryDevice(ctx);
  EXPECT_EQ(resp.status, 400);
}

TEST_F(AnalyticsRoutesTest, AggregateFailureIs500) {
  Store("lineIn");
  // Without a WHERE clause this clears eq in every row, so the aggregate has no usable value to
  // fall back on.
  one("UPDATE analytics SET eq = NULL", {});
  EXPECT_EQ(serve(debug_, "/api/v1/info/analytics").first, 500);
}

}  // namespace
}  // namespace tavri::api
