/*
 * Checks the service's status answers, its support report, its build stamp and the error of a
 * repository set without a connection. The handlers are called directly with an empty request, and
 * readiness is steered by check functions passed to the constructor. The remaining tests need no
 * handler: they write the report to a temporary folder, compare the stamp with a library file on
 * disk and build a database service that is never connected.
 */
#include "api/info.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "api/build_info.hpp"
#include "business/repository.hpp"
#include "support/tempdir.hpp"
#include "toolkit/database/errors.hpp"
#include "toolkit/database/service.hpp"

namespace tavri::api {
namespace {

using Json = nlohmann::ordered_json;

struct Answer {
  int status;
  Json body;
};

// Parses with exceptions on, so a handler that answers with anything but JSON fails its test at
// once.
template <class F>
Answer call(F f) {
  toolkit::http::Request req;
  toolkit::http::Response resp;
  toolkit::http::Context ctx(req, resp);
  f(ctx);
  return {resp.status, Json::parse(resp.body)};
}

TEST(Info, InfoLivezAndReadyz) {
  // The check returns an empty error, which counts as healthy.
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

  // The ordered JSON type keeps the keys as they were sent, so comparing the dumped text also
  // fixes their order.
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
  // False means no error was returned.
  ASSERT_FALSE(SupportPrep(dir / "debug.json"));
  const std::string text = testing::ReadFile(dir / "debug.json");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(Json::parse(text).contains("diagnostics"));
  EXPECT_EQ(SupportPrep(dir / "missing/debug.json").Text(),
            "create: open " + (dir / "missing/debug.json") + ": No such file or directory");
}

// The build time comes from the build that made this binary, not from the
// configure step: it is no older than the business library linked into it.
TEST(Info, BuildTimeIsTakenByTheBuild) {
  const std::string stamp = GetBuildInfo().build_time;
  std::tm tm{};
  const char* end = strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  // strptime returns null on a mismatch and otherwise the place where it stopped, so the end of
  // the string proves that the whole stamp fits.
  ASSERT_TRUE(end && *end == '\0') << stamp;
  // timegm reads the fields as UTC, as the Z in the stamp demands; mktime would apply the local
  // time zone.
  const auto built = std::chrono::system_clock::from_time_t(timegm(&tm));
  const auto lib_time =
      std::filesystem::last_write_time(TAVRI_BINARY_DIR "/src/business/libtavri_business.a");
  // The stamp has whole seconds only. A library written at 10.7 s with a stamp of 10 s would fail
  // without this rounding down.
  const auto lib =
      std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(lib_time));
  EXPECT_GE(built, lib) << stamp;
}

// The readiness check's "db" entry comes from the repository set, which
// needs a connected database service; without one it fails with the fixed text.
TEST(RepositorySet, WithoutConnectionFails) {
  toolkit::database::Service service({"postgres", "127.0.0.1", 1, "nobody", "", "none"}, nullptr,
                                     {});
  auto repo = business::Repository::New(service, nullptr);
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.Err().Text(), "can not get pg connection instance");
  EXPECT_TRUE(Is(repo.Err(), toolkit::database::MissingConnInstance));
}

}  // namespace
}  // namespace tavri::api
