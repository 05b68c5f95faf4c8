/*
 * Builds a Core from a small JSON config in a temporary directory and checks what reaches its log
 * files, stdout and stderr. The first two cases share a helper that varies just the log level,
 * then write through named loggers and read the output back. The last case uses its own configs to
 * test section lookup and the required-section check.
 */
#include "framework/core/core.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/tempdir.hpp"

namespace tavri::framework {
namespace {

std::unique_ptr<Core> makeCore(const testing::TempDir& dir, const std::string& level) {
  // Values are spliced in without JSON escaping, so the level and the directory path must not
  // contain quotes or backslashes.
  auto c = toolkit::Config::Parse(R"({"log": {"level": ")" + level + R"(", "folder": ")" +
                                  (dir / "logs") + R"(", "errorLog": ")" + (dir / "logs/error.log") +
                                  R"("}})");
  return std::make_unique<Core>(*c);
}

TEST(Core, TopicFilesAndErrorFile) {
  testing::TempDir dir;
  auto core = makeCore(dir, "warn");
  auto app = core->Logger("app");
  EXPECT_EQ(app, core->Logger("app")) << "one logger per topic";
  app->Info("not written");
  app->Warn("disk {}% full", 91);
  core->Logger("http")->Error("bind failed");

  const std::string app_log = testing::ReadFile(dir / "logs/app.log");
  // regex_match must cover the whole file, so this also shows that the Info line was filtered out
  // and the http error went elsewhere.
  EXPECT_TRUE(std::regex_match(app_log, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z \[warning\] app - disk 91% full\n)")))
      << app_log;
  const std::string errors = testing::ReadFile(dir / "logs/error.log");
  EXPECT_NE(errors.find("[error] http - bind failed\n"), std::string::npos);
  EXPECT_EQ(errors.find("disk"), std::string::npos) << "warnings stay in the topic file";
}

TEST(Core, DebugMirrorsToStdoutAndUnknownLevelIsSilent) {
  testing::TempDir dir;
  {
    auto core = makeCore(dir, "debug");
    ::testing::internal::CaptureStdout();
    core->Logger("devicestate")->Debug("state {}", "READY_TO_ADD");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[debug] devicestate - state READY_TO_ADD\n"), std::string::npos);
  }
  {
    auto core = makeCore(dir, "verbose");
    ::testing::internal::CaptureStderr();
    // The Core exists before capture starts, so the notice checked below has to come from this
    // call, not from the constructor.
    auto log = core->Logger("quiet");
    const std::string notice = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log->GetLevel(), toolkit::Level::Panic);
    log->Error("dropped");
    EXPECT_EQ(testing::ReadFile(dir / "logs/quiet.log"), "");
    EXPECT_NE(notice.find("\"verbose\""), std::string::npos) << notice;
  }
}

TEST(Core, SectionsAndRequiredCheck) {
  auto c = toolkit::Config::Parse(R"({"log": {}, "database": {}, "migration": {}, "manifest": {},
      "http": {}, "velmo": {}, "firmware": {}, "analytics": {}, "recovery": {}, "alarm": {},
      "albumart": {}, "supportDumps": {}})");
  // False means no error: empty objects are enough to satisfy the check.
  EXPECT_FALSE(CheckRequiredSections(*c));
  Core core(*c);
  EXPECT_TRUE(core.Config("http"));
  EXPECT_FALSE(core.Config("talkpa"));

  auto missing = toolkit::Config::Parse(R"({"log": {}})");
  // Several sections are absent, yet the error names just one.
  EXPECT_EQ(CheckRequiredSections(*missing).Text(),
            "configuration: required section \"database\" is missing or not an object");
}

}  // namespace
}  // namespace tavri::framework
