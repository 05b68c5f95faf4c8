// The migration runner on small migration sets of its own.
#include "toolkit/database/migrator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <pqxx/pqxx>
#include <set>
#include <thread>

#include "fresh_database.hpp"
#include "support/tempdir.hpp"
#include "toolkit/database/errors.hpp"

namespace tavri::toolkit::database {
namespace {

using tavri::testing::TempDir;
using tavri::testing::WriteFile;
using testing::CapturedLogger;
using testing::FreshDatabase;

// Gives each test a database and a directory of its own with three migrations, so a test may
// rewrite files or leave the schema half done. The helpers read the outcome through FreshDatabase,
// not through the migrator under test.
class MigratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto svc = tavri::testing::LoadServices(&why_);
    // A skip in SetUp keeps the test body from running, so no test sees a null db_.
    if (!svc) GTEST_SKIP() << "services not running (start scripts/services.sh): " << why_;
    db_ = std::make_unique<FreshDatabase>(*svc);
    // Plain CREATE TABLE: running a file twice would fail.
    for (const char* t : {"a", "b", "c"}) {
      // Versions follow the letters: a is 1, b is 2, c is 3, which gives names such as
      // 0002_b.up.sql.
      const int v = t[0] - 'a' + 1;
      write(v, t, std::string("CREATE TABLE ") + t + " (id int);",
            std::string("DROP TABLE ") + t + ";");
    }
  }

  void write(int version, const std::string& title, const std::string& up,
             const std::string& down) {
    // The fixed prefix pads to four digits for versions 1 to 9 only. Writing the same version and
    // title again puts new content under the same names, which the broken file test relies on.
    const std::string base = "000" + std::to_string(version) + "_" + title;
    WriteFile(dir_.Path() / (base + ".up.sql"), up);
    WriteFile(dir_.Path() / (base + ".down.sql"), down);
  }

  // Each call makes a new Migrator on the same database and log, like a program started again with
  // another target version.
  std::unique_ptr<Migrator> migrator(std::int64_t version) {
    auto m = Migrator::New(log_.logger, db_->Settings(), dir_.Path().string(), version);
    EXPECT_TRUE(m.Ok()) << m.Err().Text();
    return m.Ok() ? std::move(m.Value()) : nullptr;
  }

  // "version dirty" as recorded, or "none".
  std::string state() {
    // The table must exist, or the query itself fails. PostgreSQL prints a boolean as t or f, so a
    // clean version 2 reads "2 f".
    auto rows = db_->Query("SELECT version, dirty FROM schema_migrations");
    if (rows.empty()) return "none";
    EXPECT_EQ(rows.size(), 1u);
    return rows[0][0] + " " + rows[0][1];
  }

  // Leaves out the migrator's own table, so an empty set means that no migration is applied.
  std::set<std::string> tables() {
    std::set<std::string> out;
    for (auto& row :
         db_->Query("SELECT tablename FROM pg_tables WHERE schemaname = 'public' AND tablename <> "
                    "'schema_migrations'")) {
      out.insert(row[0]);
    }
    return out;
  }

  std::string why_;
  std::unique_ptr<FreshDatabase> db_;
  TempDir dir_;
  CapturedLogger log_{"migrator"};
};

TEST_F(MigratorTest, FreshDatabaseGoesUpToTheTarget) {
  EXPECT_FALSE(migrator(2)->EnsureMigrations());
  EXPECT_EQ(state(), "2 f");
  EXPECT_EQ(tables(), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(log_.sink
                ->Matching("[debug] migrator - Database currentVersion: 0, Dirty: false, "
                           "expectVersion: 2\n")
                .size(),
            1u);
  EXPECT_EQ(log_.sink->Matching("[debug] migrator - Database nowVersion: 2\n").size(), 1u);
}

TEST_F(MigratorTest, SameVersionChangesNothing) {
  ASSERT_FALSE(migrator(2)->EnsureMigrations());
  // The row is a witness: if the second run dropped and created the table again, the 7 would be
  // gone.
  db_->Query("INSERT INTO a VALUES (7) RETURNING id");
  EXPECT_FALSE(migrator(2)->EnsureMigrations());
  EXPECT_EQ(state(), "2 f");
  EXPECT_EQ(db_->Query("SELECT id FROM a")[0][0], "7");
}

TEST_F(MigratorTest, HigherVersionGoesDownToTheTarget) {
  ASSERT_FALSE(migrator(3)->EnsureMigrations());
  EXPECT_FALSE(migrator(1)->EnsureMigrations());
  EXPECT_EQ(state(), "1 f");
  EXPECT_EQ(tables(), std::set<std::string>{"a"});
  EXPECT_EQ(
      log_.sink->Matching("Database currentVersion: 3, Dirty: false, expectVersion: 1").size(), 1u);
}

TEST_F(MigratorTest, DirtyVersionIsForcedOneBackAndMigratedAgain) {
  // The file of the dirty version rolled back, so the schema is one below it.
  const struct { std::int64_t dirty, target; } cases[] = {{3, 3}, {2, 3}, {3, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("dirty " + std::to_string(c.dirty) + " target " + std::to_string(c.target));
    auto m = migrator(c.target);
    ASSERT_FALSE(m->MigrateTo(c.dirty - 1));
    db_->Query("UPDATE schema_migrations SET version = $1::bigint, dirty = true RETURNING version",
               {std::to_string(c.dirty)});
    EXPECT_FALSE(m->EnsureMigrations());
    EXPECT_EQ(state(), std::to_string(c.target) + " f");
    std::set<std::string> want;
    // Version v stands for the letter v - 1 places after a, so target 3 expects a, b and c.
    for (std::int64_t v = 1; v <= c.target; ++v) want.insert(std::string(1, char('a' + v - 1)));
    EXPECT_EQ(tables(), want);
    // The cases share one database, so each has to leave it empty for the next.
    ASSERT_FALSE(m->MigrateTo(0));
  }
}

TEST_F(MigratorTest, BrokenFileLeavesDirtyAndTheNextRunRepairs) {
  // The valid CREATE TABLE comes before the broken statement, so a table b left behind would show
  // up in tables().
  write(2, "b", "CREATE TABLE b (id int); SELEC 1;", "DROP TABLE b;");
  Error err = migrator(2)->EnsureMigrations();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("0002_b.up.sql"), std::string::npos) << err.Text();
  // 42601 is PostgreSQL's code for a syntax error. It has to survive the file name being added to
  // the error.
  EXPECT_EQ(SqlState(err), "42601");
  const auto failed = log_.sink->Matching("[error] migrator - Migrate failed: ");
  ASSERT_EQ(failed.size(), 1u);
  // Version 2 stays marked although the file's own work is gone, so the mark can't be part of the
  // file's transaction.
  EXPECT_EQ(state(), "2 t");
  EXPECT_EQ(tables(), std::set<std::string>{"a"}) << "the file's transaction rolled back";

  write(2, "b", "CREATE TABLE b (id int);", "DROP TABLE b;");
  EXPECT_FALSE(migrator(2)->EnsureMigrations());
  EXPECT_EQ(state(), "2 f");
  EXPECT_EQ(tables(), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(log_.sink->Matching("Database currentVersion: 2, Dirty: true, expectVersion: 2").size(),
            1u);
}

TEST_F(MigratorTest, MissingTargetOrGapChangesNothing) {
  TempDir gap;
  WriteFile(gap.Path() / "1_a.up.sql", "CREATE TABLE a (id int);");
  WriteFile(gap.Path() / "3_c.up.sql", "CREATE TABLE c (id int);");
  const struct {
    std::string dir;
    std::int64_t target;
    const char* want;
  } cases[] = {
      {dir_.Path().string(), 5, "no migration file for version 5"},
      {gap.Path().string(), 3, "no up migration file for version 2"},
      {dir_.Path().string(), 0, "expected migration version 0 must be at least 1"},
  };
  for (const auto& c : cases) {
    auto m = Migrator::New(log_.logger, db_->Settings(), c.dir, c.target);
    ASSERT_TRUE(m.Ok());
    // Target 0 gets past New and is refused here, while MigrateTo(0) accepts it as the way to undo
    // everything.
    Error err = (*m)->EnsureMigrations();
    ASSERT_TRUE(err) << c.target;
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    // In the gap case file 1 could have run, yet table a is missing: the whole plan is checked
    // before the first file is applied. The query also shows that schema_migrations exists by
    // then.
    EXPECT_EQ(state(), "none");
    EXPECT_TRUE(tables().empty());
  }
  EXPECT_EQ(log_.sink->Matching("[error] migrator - Migrate failed: ").size(), 3u);
}

TEST_F(MigratorTest, InitFailsOnAMissingDirectoryOrAnUnreachableServer) {
  auto no_dir = Migrator::New(log_.logger, db_->Settings(), (dir_.Path() / "absent").string(), 1);
  EXPECT_FALSE(no_dir.Ok());
  ConnSettings closed = db_->Settings();
  closed.port = testing::ClosedPort();
  auto no_server = Migrator::New(log_.logger, closed, dir_.Path().string(), 1);
  EXPECT_FALSE(no_server.Ok());
  EXPECT_EQ(log_.sink->Matching("[error] migrator - Init migrator failed: ").size(), 2u);
  // The failed connection is logged, and that text must not carry the password from the settings.
  EXPECT_EQ(log_.sink->All().find(db_->Settings().password), std::string::npos);
}

TEST_F(MigratorTest, TwoProcessesMigrateOneAfterTheOther) {
  // Each file would fail if it ran twice.
  auto first = migrator(3);
  auto second = migrator(3);
  Error e1, e2;
  // Whichever thread comes second has to read the version after its wait. With a version read
  // earlier it would run the CREATE TABLE files again and fail.
  std::thread t1([&] { e1 = first->EnsureMigrations(); });
  std::thread t2([&] { e2 = second->EnsureMigrations(); });
  t1.join();
  t2.join();
  EXPECT_FALSE(e1) << e1.Text();
  EXPECT_FALSE(e2) << e2.Text();
  EXPECT_EQ(state(), "3 f");
}

TEST_F(MigratorTest, AStopEndsTheWaitForAnotherMigration) {
  std::atomic<bool> stop{false};
  MigratorOptions opt;
  // Far longer than the test should take, so a quick return can only come from the stopping
  // callback.
  opt.lock_wait = std::chrono::minutes(5);
  opt.stopping = [&] { return stop.load(); };
  auto waiting = Migrator::New(log_.logger, db_->Settings(), dir_.Path().string(), 3, opt);
  ASSERT_TRUE(waiting.Ok());
  // Another session holds the migration lock for good.
  pqxx::connection held(db_->Settings().ConnectionString());
  pqxx::nontransaction take(held);
  // The key must be the one the migrator locks with, or nothing would wait. A session advisory
  // lock lasts until it is released or its connection closes, so `held` has to outlive the thread.
  take.exec_params("SELECT pg_advisory_lock($1)", 0x74617672694d49LL);
  Error err;
  std::thread t([&] { err = (*waiting)->EnsureMigrations(); });
  // Gives the thread time to reach the lock before the stop is set.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  t.join();
  EXPECT_TRUE(Is(err, ErrMigrationStopped)) << err.Text();
  EXPECT_TRUE(tables().empty()) << "nothing ran";
}

}  // namespace
}  // namespace tavri::toolkit::database
