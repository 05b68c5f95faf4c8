// The built binary, run as a user runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>

#include "support/tempdir.hpp"

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the binary with `args` (shell words) in `cwd`, capturing both streams.
Outcome run(const std::string& args, const std::string& cwd = ".") {
  tavri::testing::TempDir io;
  const std::string cmd = "cd '" + cwd + "' && " + TAVRI_PLAY_BIN + " " + args + " >'" + (io / "out") +
                          "' 2>'" + (io / "err") + "'";
  Outcome o;
  int rc = std::system(cmd.c_str());
  o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  o.out = tavri::testing::ReadFile(io / "out");
  o.err = tavri::testing::ReadFile(io / "err");
  return o;
}

TEST(Cli, MissingConfigExitsWithLoadConfigMessage) {
  auto o = run("-c /nonexistent.json");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "core/loadConfig: \"open /nonexistent.json: No such file or directory\"\n");
}

TEST(Cli, BadConfigurationsExitOne) {
  tavri::testing::TempDir dir;
  tavri::testing::WriteFile(dir / "notjson.json", "log: {");
  tavri::testing::WriteFile(dir / "nosection.json", R"({"log": {"level": "info", "folder": ")" +
                                                        (dir / "logs") + R"("}})");
  tavri::testing::WriteFile(
      dir / "wrongtype.json",
      R"({"log": {"level": "info", "maxSize": "big"}, "database": {}, "migration": {},
          "manifest": {}, "http": {}, "velmo": {}, "firmware": {}, "analytics": {},
          "recovery": {}, "alarm": {}, "albumart": {}, "supportDumps": {}})");
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"notjson.json", "core/loadConfig: \"parse "},
      {"nosection.json", "Error: configuration: required section \"database\" is missing"},
      {"wrongtype.json", "configuration key \"log.maxSize\": want integer, have text \"big\""},
  };
  for (const auto& c : cases) {
    auto o = run(std::string("--config ") + (dir / c.file));
    EXPECT_EQ(o.status, 1) << c.file;
    EXPECT_NE(o.err.find(c.want), std::string::npos) << c.file << ": " << o.err;
  }
}

TEST(Cli, UnreachableDatabaseEndsStartUp) {
  tavri::testing::TempDir dir;
  // Nothing listens on port 1 of the loopback.
  tavri::testing::WriteFile(
      dir / "c.json",
      R"({"log": {"level": "info", "folder": ")" + (dir / "logs") + R"("},
          "database": {"dialect": "postgres", "hostname": "127.0.0.1", "port": 1, "username": "u", "db": "d"},
          "migration": {"path": "migrations", "version": 4}, "manifest": {}, "http": {}, "velmo": {},
          "firmware": {}, "analytics": {}, "recovery": {}, "alarm": {}, "albumart": {}, "supportDumps": {}})");
  auto o = run("-c " + (dir / "c.json"));
  EXPECT_EQ(o.status, 1);
  const std::string db_log = tavri::testing::ReadFile(dir / "logs/database.log");
  const std::string app_log = tavri::testing::ReadFile(dir / "logs/app.log");
  EXPECT_NE(db_log.find("[error] database - Connection establishing failed."), std::string::npos) << db_log;
  EXPECT_NE(app_log.find("[fatal] app - Initialize database failed: "), std::string::npos) << app_log;
}

TEST(Cli, UnknownFlagsAndCommandsExitOne) {
  for (const char* args : {"--bogus", "bogus", "certs --bogus", "certs verify extra"}) {
    auto o = run(args);
    EXPECT_EQ(o.status, 1) << args;
    EXPECT_EQ(o.err.rfind("Error: ", 0), 0u) << args << ": " << o.err;
    EXPECT_NE(o.err.find("Usage:"), std::string::npos) << args;
  }
  auto help = run("certs --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("This command enables generation of root or intermediate cert/key pairs."),
            std::string::npos);
}

}  // namespace
