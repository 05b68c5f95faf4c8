/*
 * Writes small directories of migration files and checks how their names are parsed and how a plan
 * from one version to another is built. Read gathers the files and rejects a bad set, then Plan
 * turns a from and a to version into an ordered list of steps or an error. No database is
 * involved, because only names, order and messages count.
 */
#include "toolkit/database/migration_files.hpp"

#include <gtest/gtest.h>

#include "support/tempdir.hpp"

namespace tavri::toolkit::database {
namespace {

using tavri::testing::TempDir;
using tavri::testing::WriteFile;

// All files get the same body, as nothing here runs them.
void touch(const TempDir& dir, std::initializer_list<const char*> names) {
  for (const char* n : names) WriteFile(dir.Path() / n, "SELECT 1;");
}

TEST(MigrationFiles, ReadsPairsAndIgnoresOtherNames) {
  TempDir dir;
  touch(dir, {"0001_devices.up.sql", "0001_devices.down.sql", "0002_more_things.up.sql",
              "0002_more_things.down.sql", "README.md", "0003_x.sideways.sql", "abc_x.up.sql"});
  auto files = MigrationFiles::Read(dir.Path());
  ASSERT_TRUE(files.Ok()) << files.Err().Text();
  ASSERT_EQ(files->Files().size(), 2u);
  EXPECT_EQ(files->Latest(), 2);
  EXPECT_EQ(files->Files().at(2).title, "more_things");

  auto up = files->Plan(0, 2);
  ASSERT_TRUE(up.Ok());
  ASSERT_EQ(up->size(), 2u);
  EXPECT_EQ((*up)[0].path.filename(), "0001_devices.up.sql");
  EXPECT_EQ((*up)[1].result_version, 2);

  // Going down starts with the newest file, and result_version is the version left after the step:
  // undoing 2 leaves 1, undoing 1 leaves 0.
  auto down = files->Plan(2, 0);
  ASSERT_TRUE(down.Ok());
  ASSERT_EQ(down->size(), 2u);
  EXPECT_EQ((*down)[0].path.filename(), "0002_more_things.down.sql");
  EXPECT_EQ((*down)[0].result_version, 1);
  EXPECT_EQ((*down)[1].result_version, 0);

  auto same = files->Plan(2, 2);
  ASSERT_TRUE(same.Ok());
  EXPECT_TRUE(same->empty());
}

TEST(MigrationFiles, PlanErrors) {
  TempDir dir;
  touch(dir, {"1_a.up.sql", "1_a.down.sql", "2_b.up.sql", "4_d.up.sql", "4_d.down.sql"});
  auto files = MigrationFiles::Read(dir.Path());
  ASSERT_TRUE(files.Ok());
  // Version 3 has no file at all and version 2 has no down file. As a target, 3 is reported as
  // unknown (0 to 3), but as a gap on the way it is reported by its missing direction (0 to 4, 4
  // to 1).
  const struct {
    std::int64_t from, to;
    const char* want;
  } cases[] = {
      {0, 5, "no migration file for version 5"},
      {0, 3, "no migration file for version 3"},
      {0, 4, "no up migration file for version 3"},
      {2, 1, "no down migration file for version 2"},
      {4, 1, "no down migration file for version 3"},
      {1, -1, "migration version -1 is negative"},
  };
  for (const auto& c : cases) {
    auto plan = files->Plan(c.from, c.to);
    ASSERT_FALSE(plan.Ok()) << c.from << "->" << c.to;
    EXPECT_NE(plan.Err().Text().find(c.want), std::string::npos) << plan.Err().Text();
  }
}

TEST(MigrationFiles, RefusesDuplicatesVersionZeroAndMissingDirectory) {
  {
    TempDir dir;
    // The names differ, but 1 and 01 are the same number.
    touch(dir, {"1_a.up.sql", "01_b.up.sql"});
    auto files = MigrationFiles::Read(dir.Path());
    ASSERT_FALSE(files.Ok());
    EXPECT_NE(files.Err().Text().find("duplicate up migration for version 1"), std::string::npos);
  }
  {
    TempDir dir;
    touch(dir, {"0_a.up.sql"});
    EXPECT_FALSE(MigrationFiles::Read(dir.Path()).Ok());
  }
  TempDir dir;
  auto files = MigrationFiles::Read(dir.Path() / "absent");
  ASSERT_FALSE(files.Ok());
  EXPECT_NE(files.Err().Text().find("open "), std::string::npos);
}

}  // namespace
}  // namespace tavri::toolkit::database
