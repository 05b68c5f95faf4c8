/*
 * Checks how JSON text or a file becomes a Config and how typed reads behave on it: absent keys
 * give empty values, while a present value of the wrong type throws ConfigError. Parsing and
 * loading report failure through the returned result instead. Environment overrides take effect
 * after the setup calls and reach reads on the root, not on sections.
 */
#include "toolkit/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/tempdir.hpp"

namespace tavri::toolkit {
namespace {

using namespace std::chrono_literals;

// EXPECT is used because ASSERT needs a void function; after a failure the test goes on with an
// empty Config.
Config parse(const char* text) {
  auto c = Config::Parse(text);
  EXPECT_TRUE(c) << c.Err().Text();
  return c ? *c : Config();
}

TEST(Config, CaseInsensitiveDottedKeysAndEmptyDefaults) {
  Config c = parse(R"({"HTTP": {"Public": {"Port": 8443, "tlsKey": "k.pem"}}, "Debug": true,
                       "velmo": {"retryInterval": "1m30s"}, "list": ["a", 2]})");
  EXPECT_EQ(c.GetInt("http.public.port"), 8443);
  EXPECT_EQ(c.GetString("http.PUBLIC.TlsKey"), "k.pem");
  EXPECT_TRUE(c.GetBool("debug"));
  EXPECT_EQ(c.GetDuration("velmo.retryInterval"), 90s);
  // The number 2 in the list is read as the text "2".
  EXPECT_EQ(c.GetStringSlice("list"), (std::vector<std::string>{"a", "2"}));
  // Absent keys read as the empty value of their type.
  EXPECT_EQ(c.GetString("nope"), "");
  EXPECT_EQ(c.GetInt("http.internal.port"), 0);
  EXPECT_FALSE(c.GetBool("x.y.z"));
  EXPECT_TRUE(c.GetStringSlice("none").empty());
  // The read of http.internal.port above must not have created the section.
  EXPECT_FALSE(c.IsSet("http.internal"));
  EXPECT_TRUE(c.IsSet("http.public"));
}

TEST(Config, SectionsAreDetachedCopies) {
  Config c = parse(R"({"log": {"level": "info"}, "x": 1})");
  auto log = c.Sub("LOG");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->GetString("level"), "info");
  EXPECT_FALSE(c.Sub("missing"));
  EXPECT_FALSE(c.Sub("x")) << "a scalar is not a section";
  EXPECT_EQ(log->Keys(), std::vector<std::string>{"level"});
}

TEST(Config, EnvironmentOverridesRootReadsOnly) {
  Config c = parse(R"({"recovery": {"folder": "/file"}, "debug": false})");
  setenv("TAVRI_PLAY_RECOVERY_FOLDER", "/env", 1);
  setenv("TAVRI_PLAY_DEBUG", "true", 1);
  EXPECT_EQ(c.GetString("recovery.folder"), "/file") << "overrides are off until switched on";
  c.SetEnvKeyReplacer(".", "_");
  c.SetEnvPrefix("TAVRI_PLAY");
  c.AutomaticEnv();
  // The key turns upper case, its dot becomes an underscore, and the prefix goes in front with
  // another underscore.
  EXPECT_EQ(c.EnvName("recovery.folder"), "TAVRI_PLAY_RECOVERY_FOLDER");
  EXPECT_EQ(c.GetString("recovery.folder"), "/env");
  EXPECT_TRUE(c.GetBool("debug"));
  EXPECT_EQ(c.Sub("recovery")->GetString("folder"), "/file") << "sections never read the environment";
  setenv("TAVRI_PLAY_DEBUG", "", 1);
  EXPECT_FALSE(c.GetBool("debug")) << "an empty variable counts as unset";
  // The environment belongs to the whole process, so leftovers would reach later tests that use
  // the same names.
  unsetenv("TAVRI_PLAY_RECOVERY_FOLDER");
  unsetenv("TAVRI_PLAY_DEBUG");
}

TEST(Config, WrongTypesAreErrors) {
  Config c = parse(R"({"log": {"maxSize": "big", "level": {"a": 1}, "n": "12", "f": 3.0}})");
  EXPECT_THROW(c.GetInt("log.maxSize"), ConfigError);
  EXPECT_THROW(c.GetString("log.level"), ConfigError);
  EXPECT_THROW(c.GetBool("log.maxSize"), ConfigError);
  EXPECT_THROW(c.GetDuration("log.maxSize"), ConfigError);
  EXPECT_EQ(c.GetInt("log.n"), 12) << "numbers in text, as from the environment, still read";
  EXPECT_EQ(c.GetInt("log.f"), 3);
  // This block also passes when nothing is thrown; the EXPECT_THROW on the same read above covers
  // that case.
  try {
    c.GetInt("log.maxSize");
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "configuration key \"log.maxSize\": want integer, have text \"big\"");
  }
}

TEST(Config, LoadFileErrors) {
  testing::TempDir dir;
  auto missing = Config::LoadFile(dir / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.Err().Text(), "open " + (dir / "none.json") + ": No such file or directory");

  testing::WriteFile(dir / "bad.json", "{\"log\": ");
  auto bad = Config::LoadFile(dir / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.Err().Text().find("parse " + (dir / "bad.json") + ": "), std::string::npos);

  // Valid JSON, yet refused: the root must be an object.
  testing::WriteFile(dir / "array.json", "[1,2]");
  EXPECT_FALSE(Config::LoadFile(dir / "array.json"));
  EXPECT_FALSE(Config::LoadFile(dir.Path().string())) << "a directory is not a file";
}

}  // namespace
}  // namespace tavri::toolkit
