/*
 * Checks logging from the text of one line up to files on disk: time and level formatting, level
 * filtering and error hooks in a logger, lookup by topic in a container, and rotation and pruning
 * of log files. Logger tests collect output in the in-memory sink and inspect it afterwards. Most
 * file tests hand RotatingFile a lambda that reads a local `now` by reference, so changing that
 * variable moves the time for the file. The concurrency test instead relies on the fixed length of
 * its lines to detect mixing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/tempdir.hpp"
#include "toolkit/log/container.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/log/rotating_file.hpp"

namespace tavri::toolkit {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

class Memory : public Sink {
 public:
  // Copies the text, since a string_view does not keep its characters alive and the tests read the
  // lines later. There is no lock, so this sink suits single-threaded tests.
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// The cast is needed because the sum is in nanoseconds, while the tick of system_clock depends on
// the platform and may be coarser.
system_clock::time_point at(std::int64_t secs, std::int64_t ns) {
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(ns)));
}

// Only zeros at the end go: 10,000 ns is .00001 with its leading zeros kept, and a zero fraction
// drops the dot too.
TEST(LogFormat, TimeDropsTrailingZeros) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "2024-05-01T10:00:00Z"},
      {500'000'000, "2024-05-01T10:00:00.5Z"},
      {123'456'789, "2024-05-01T10:00:00.123456789Z"},
      {10'000, "2024-05-01T10:00:00.00001Z"},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(FormatTime(at(1714557600, ns)), want);
  EXPECT_EQ(FormatLine(at(1714557600, 500'000'000), Level::Info, "app", "Started!"),
            "2024-05-01T10:00:00.5Z [info] app - Started!\n");
  // An empty topic takes its space with it, leaving "[warning] - m".
  EXPECT_EQ(FormatLine(at(1714557600, 0), Level::Warn, "", "m"), "2024-05-01T10:00:00Z [warning] - m\n");
}

// Case is ignored but spaces are not trimmed, so " info" is unknown. "warn" is accepted as input,
// yet the level is printed as "warning".
TEST(LogLevel, NamesAndAlias) {
  const std::pair<const char*, std::optional<Level>> cases[] = {
      {"warn", Level::Warn},    {"warning", Level::Warn},  {"Warn", Level::Warn},
      {"WARNING", Level::Warn}, {"INFO", Level::Info},     {"Debug", Level::Debug},
      {"tRaCe", Level::Trace},  {"ERROR", Level::Error},   {"Fatal", Level::Fatal},
      {"PANIC", Level::Panic},  {"verbose", std::nullopt}, {" info", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ParseLevel(name), want) << name;
  EXPECT_EQ(LevelName(Level::Warn), "warning");
  EXPECT_EQ(LevelName(Level::Panic), "panic");
}

TEST(Logger, FiltersByLevelAndHooksErrors) {
  auto out = std::make_shared<Memory>();
  auto hook = std::make_shared<Memory>();
  Logger log("http", Level::Warn, {out});
  log.AddHook(hook);
  log.Debug("hidden {}", 1);
  log.Info("hidden");
  log.Warn("careful {}", "now");
  log.Error("broke: {}", 42);
  ASSERT_EQ(out->lines.size(), 2u);
  EXPECT_NE(out->lines[0].find(" [warning] http - careful now\n"), std::string::npos);
  ASSERT_EQ(hook->lines.size(), 1u) << "only error and above reach the hook";
  EXPECT_EQ(hook->lines[0], out->lines[1]);
  // The line is written before the exception leaves, so the hook count rises from one to two.
  EXPECT_THROW(log.Panic("boom"), LogPanic);
  EXPECT_EQ(hook->lines.size(), 2u);

  Logger silent("x", Level::Panic, {out});
  silent.Error("dropped");
  // Warning, error and panic from the first logger make three; the second logger shares the sink
  // but adds nothing, as Error is below Panic.
  EXPECT_EQ(out->lines.size(), 3u);
}

TEST(Container, DuplicatesAndMissingTopics) {
  auto hook = std::make_shared<Memory>();
  Container c({hook});
  auto a = std::make_shared<Logger>("a", Level::Info, std::vector<std::shared_ptr<Sink>>{});
  // Add returns an error value, so false means the logger was added.
  EXPECT_FALSE(c.Add("a", a, true));
  EXPECT_EQ(c.Add("a", a, true).Text(), "logger duplicated topic");
  EXPECT_EQ(c.Get("b").Err().Text(), "Logger [b] not found");
  ASSERT_TRUE(c.Get("a"));
  c.Get("a").Value()->Error("x");
  // The logger was built without sinks, so this line can only have reached the hook through the
  // container.
  EXPECT_EQ(hook->lines.size(), 1u);
}

TEST(RotatingFile, RotatesWithStampedNameAndPrunes) {
  testing::TempDir dir;
  auto now = at(1714557600, 0);  // 2024-05-01T10:00:00Z
  RotationPolicy p;
  p.max_bytes = 100;
  p.max_backups = 2;
  RotatingFile f(dir / "sub/app.log", p, [&] { return now; });
  const std::string line(40, 'x');
  f.Write(line + "\n");
  f.Write(line + "\n");
  EXPECT_FALSE(fs::exists(dir / "sub/app-2024-05-01T10-00-00.000.log"));
  f.Write("third\n");  // 82 + 6 fits
  f.Write(line + "\n");  // 88 + 41 > 100: rotates first
  EXPECT_EQ(RotatingFile::BackupName(dir / "sub/app.log", now), dir / "sub/app-2024-05-01T10-00-00.000.log");
  // The backup holds 41 + 41 + 6 = 88 bytes; the line that caused the rotation starts the new
  // file.
  EXPECT_EQ(testing::ReadFile(dir / "sub/app-2024-05-01T10-00-00.000.log").size(), 88u);
  EXPECT_EQ(testing::ReadFile(dir / "sub/app.log"), line + "\n");

  // Two more rotations: the oldest backup goes beyond max_backups.
  for (int i = 1; i <= 2; ++i) {
    // The clock moves to 10:00:01 and then 10:00:03, giving each backup its own name. Both writes
    // rotate: 41 + 71 and 71 + 71 exceed 100.
    now += seconds(i);
    f.Write(std::string(70, 'y') + "\n");
  }
  int backups = 0;
  for (const auto& e : fs::directory_iterator(dir / "sub")) backups += e.path().filename() != "app.log";
  EXPECT_EQ(backups, 2);
  EXPECT_FALSE(fs::exists(dir / "sub/app-2024-05-01T10-00-00.000.log"));
  EXPECT_TRUE(fs::exists(dir / "sub/app-2024-05-01T10-00-03.000.log"));
}

TEST(RotatingFile, PrunesByAgeAndKeepsForeignFiles) {
  testing::TempDir dir;
  auto now = at(1714557600, 0);
  // Both files are written just now, so only the time stamp in their names can make them look 10
  // days and 1 day old.
  testing::WriteFile(RotatingFile::BackupName(dir / "app.log", now - hours(24 * 10)), "old");
  testing::WriteFile(RotatingFile::BackupName(dir / "app.log", now - hours(24)), "recent");
  testing::WriteFile(dir / "app-notes.log", "not ours");
  RotationPolicy p;
  p.max_bytes = 10;
  p.max_age_days = 3;
  RotatingFile f(dir / "app.log", p, [&] { return now; });
  f.Write("0123456789");
  // The file already holds its 10 bytes, so one more forces a rotation.
  f.Write("x");
  EXPECT_FALSE(fs::exists(RotatingFile::BackupName(dir / "app.log", now - hours(24 * 10))));
  EXPECT_TRUE(fs::exists(RotatingFile::BackupName(dir / "app.log", now - hours(24))));
  EXPECT_TRUE(fs::exists(dir / "app-notes.log"));
}

// Backups of an earlier run are pruned by age and count when the file is
// opened, before any rotation.
TEST(RotatingFile, PrunesAtOpen) {
  testing::TempDir dir;
  auto now = at(1714557600, 0);
  // Despite its name, `older` is younger than `old`: 2 days against 10. With limits of 3 days and
  // one backup, `old` fails on age and `older` only on count.
  const std::string old = RotatingFile::BackupName(dir / "app.log", now - hours(24 * 10));
  const std::string older = RotatingFile::BackupName(dir / "app.log", now - hours(48));
  const std::string newest = RotatingFile::BackupName(dir / "app.log", now - hours(24));
  for (const auto& f : {old, older, newest}) testing::WriteFile(f, "x");
  RotationPolicy p;
  p.max_backups = 1;
  p.max_age_days = 3;
  RotatingFile f(dir / "app.log", p, [&] { return now; });
  f.Write("line\n");
  EXPECT_FALSE(fs::exists(old)) << "older than the age limit";
  EXPECT_FALSE(fs::exists(older)) << "beyond the newest backup";
  EXPECT_TRUE(fs::exists(newest));
  EXPECT_EQ(testing::ReadFile(dir / "app.log"), "line\n");
}

TEST(RotatingFile, ConcurrentWritersNeverInterleave) {
  testing::TempDir dir;
  RotatingFile f(dir / "t.log", RotationPolicy{});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) f.Write(std::string(50, char('a' + t)) + "\n");
    });
  }
  for (auto& th : threads) th.join();
  std::string all = testing::ReadFile(dir / "t.log");
  // All 102,000 bytes must be in the one file, so nothing was lost or rotated away.
  ASSERT_EQ(all.size(), 4u * 500 * 51);
  // Each line takes 51 bytes; a slot with two different letters would mean that writes were mixed.
  for (std::size_t i = 0; i < all.size(); i += 51) {
    EXPECT_EQ(all.substr(i, 50), std::string(50, all[i]));
  }
}

TEST(RotatingFile, UnwritableFileLosesLineOnly) {
  testing::TempDir dir;
  // A regular file where a directory is needed makes the open fail even for root, which permission
  // bits would not.
  testing::WriteFile(dir / "blocker", "");
  RotatingFile f(dir / "blocker/app.log", RotationPolicy{});  // parent is a file
  f.Write("lost\n");  // must not throw or crash
  SUCCEED();
}

}  // namespace
}  // namespace tavri::toolkit
