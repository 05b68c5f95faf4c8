#include "api/info.hpp"

#include <gtest/gtest.h>

#include "support/tempdir.hpp"

namespace tavri::api {
namespace {

using Json = nlohmann::ordered_json;

struct Answer {
  int status;
  Json body;
};

template <class F>
Answer call(F f) {
  toolkit::http::Request req;
  toolkit::http::Response resp;
  toolkit::http::Context ctx(req, resp);
  f(ctx);
  return {resp.status, Json::parse(resp.body)};
}

TEST(Info, InfoLivezAndReadyz) {
  InfoHandlers ok(toolkit::http::RespLogger(nullptr), {{"db", [] { return Error(); }}});
  Answer info = call([&](auto& c) { ok.Info(c); });
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body["type"], "single");
  EXPECT_EQ(info.body["data"]["status"], "up");
  EXPECT_EQ(info.body["data"]["fw_build"], false);
  EXPECT_FALSE(info.body["data"].contains("diagnostics"));
  EXPECT_FALSE(info.body["data"]["build"].contains("compiler")) << "build details are verbose only";

  Answer live = call([&](auto& c) { ok.Livez(c); });
  EXPECT_EQ(live.status, 200);
  EXPECT_FALSE(live.body.contains("type")) << "plain JSON, no envelope";
  EXPECT_GE(live.body["diagnostics"]["threads"].get<int>(), 1);
  EXPECT_GE(live.body["diagnostics"]["num_cpu"].get<int>(), 1);

  EXPECT_EQ(call([&](auto& c) { ok.Readyz(c); }).body.dump(),
            R"({"status":"OK","services":[{"name":"db","status":"OK"}]})");
  InfoHandlers down(toolkit::http::RespLogger(nullptr),
                    {{"db", [] { return Error::New("context deadline exceeded"); }}});
  Answer ready = call([&](auto& c) { down.Readyz(c); });
  EXPECT_EQ(ready.status, 500);
  EXPECT_EQ(ready.body.dump(),
            R"({"status":"NOT OK","services":[{"name":"db","status":"NOT OK","error":"context deadline exceeded"}]})");
}

TEST(Info, SupportPrepWritesTheVerboseReport) {
  testing::TempDir dir;
  ASSERT_FALSE(SupportPrep(dir / "debug.json"));
  const std::string text = testing::ReadFile(dir / "debug.json");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(Json::parse(text).contains("diagnostics"));
  EXPECT_EQ(SupportPrep(dir / "missing/debug.json").Text(),
            "create: open " + (dir / "missing/debug.json") + ": No such file or directory");
}

}  // namespace
}  // namespace tavri::api
