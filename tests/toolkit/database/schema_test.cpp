// The migrations of the product: the whole schema goes up, all the way down
// and up again, with its keys, indexes and cascades.
#include <gtest/gtest.h>

#include <set>

#include "fresh_database.hpp"
#include "toolkit/database/db.hpp"
#include "toolkit/database/errors.hpp"
#include "toolkit/database/migration_files.hpp"
#include "toolkit/database/migrator.hpp"

namespace tavri::toolkit::database {
namespace {

using testing::CapturedLogger;
using testing::FreshDatabase;

// Has to go up with each new migration file. LatestFileIsTheSchemaVersion fails when the two
// differ.
constexpr std::int64_t kSchemaVersion = 4;

// Brings a new database to kSchemaVersion before each test. Statements under test go through db_,
// so their errors arrive as the toolkit reports them, while checks of the result use the separate
// connection of fresh_.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto svc = tavri::testing::LoadServices(&why_);
    if (!svc) GTEST_SKIP() << "services not running (start scripts/services.sh): " << why_;
    fresh_ = std::make_unique<FreshDatabase>(*svc);
    auto m = Migrator::New(log_.logger, fresh_->Settings(), TAVRI_MIGRATIONS_DIR, kSchemaVersion);
    ASSERT_TRUE(m.Ok()) << m.Err().Text();
    migrator_ = std::move(m.Value());
    // A fatal failure in SetUp keeps the test body from running, so a broken migration is reported
    // once, with its log, and not as a string of missing tables.
    ASSERT_FALSE(migrator_->EnsureMigrations()) << log_.sink->All();
    db_ = std::make_shared<DB>(
        Pool::New(fresh_->Settings().ConnectionString(), PoolOptions{}, log_.logger), log_.logger);
  }

  std::set<std::string> tables() {
    std::set<std::string> out;
    for (auto& row : fresh_->Query("SELECT tablename FROM pg_tables WHERE schemaname = 'public'")) {
      out.insert(row[0]);
    }
    return out;
  }

  // Returns the type as PostgreSQL prints it, length included, plus " not null" where it applies,
  // for example "character varying(255) not null". A missing column gives "absent", but a missing
  // table makes the regclass cast fail. The names are pasted into the SQL, so pass only fixed,
  // plain ones.
  std::string columnType(const std::string& table, const std::string& column) {
    auto rows = fresh_->Query(
        "SELECT format_type(a.atttypid, a.atttypmod) || CASE WHEN a.attnotnull THEN ' not null' "
        "ELSE '' END FROM pg_attribute a WHERE a.attrelid = '" +
        table + "'::regclass AND a.attname = '" + column + "'");
    return rows.empty() ? "absent" : rows[0][0];
  }

  // For statements that must succeed. The ASSERT leaves only this helper, so the test fails but
  // runs on to its next line.
  void exec(const std::string& sql, const Params& params = {}) {
    auto res = db_->Exec(sql, params);
    ASSERT_TRUE(res.Ok()) << sql << ": " << res.Err().Text();
  }

  // Returns the first cell as text, whatever the query selects. The query must give at least one
  // row, as an aggregate without GROUP BY does.
  std::string count(const std::string& sql) { return fresh_->Query(sql)[0][0]; }

  std::string why_;
  std::unique_ptr<FreshDatabase> fresh_;
  CapturedLogger log_{"migrator"};
  std::unique_ptr<Migrator> migrator_;
  std::shared_ptr<DB> db_;
};

// Includes schema_migrations, which remains when all migrations are undone.
const std::set<std::string> kTables = {"analytics",         "device_analytics", "devices",
                                       "group_devices",     "group_multicasts", "groups",
                                       "schema_migrations", "settings"};

TEST_F(SchemaTest, LatestFileIsTheSchemaVersion) {
  auto files = MigrationFiles::Read(TAVRI_MIGRATIONS_DIR);
  ASSERT_TRUE(files.Ok());
  EXPECT_EQ(files->Latest(), kSchemaVersion);
}

TEST_F(SchemaTest, GoesUpAllTheWayDownAndUpAgain) {
  EXPECT_EQ(tables(), kTables);
  ASSERT_FALSE(migrator_->MigrateTo(0));
  EXPECT_EQ(tables(), std::set<std::string>{"schema_migrations"});
  // Version 0 is stored as no row at all, not as a row with 0.
  EXPECT_EQ(count("SELECT count(*) FROM schema_migrations"), "0");
  // The second way up runs on what the down files left, so an object they forgot can collide here.
  ASSERT_FALSE(migrator_->EnsureMigrations());
  EXPECT_EQ(tables(), kTables);
  auto state = migrator_->Version();
  ASSERT_TRUE(state.Ok());
  EXPECT_EQ(state->version, kSchemaVersion);
  EXPECT_FALSE(state->dirty);
}

TEST_F(SchemaTest, ColumnTypes) {
  // Each row holds table, column and the exact text columnType returns. A type without "not null"
  // also asserts that the column accepts null.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"devices", "id", "uuid not null"},
      {"devices", "name", "character varying(255) not null"},
      {"devices", "mac", "character varying(255)"},
      {"devices", "guid", "uuid"},
      {"devices", "state", "character varying(255) not null"},
      {"devices", "info", "jsonb"},
      {"devices", "extra_info", "jsonb"},
      {"devices", "now_playing", "jsonb"},
      {"devices", "autolink", "bytea"},
      {"devices", "pending_restore", "boolean not null"},
      {"devices", "boot_time", "timestamp with time zone"},
      {"devices", "created_at", "timestamp with time zone"},
      {"groups", "name", "text not null"},
      {"groups", "settings", "jsonb"},
      {"groups", "metadata", "jsonb"},
      {"groups", "updated_at", "timestamp without time zone"},
      {"group_devices", "device_id", "uuid not null"},
      {"group_multicasts", "ip", "inet not null"},
      {"group_multicasts", "port", "integer not null"},
      {"settings", "application_id", "uuid not null"},
      {"settings", "space_name", "character varying(255) not null"},
      {"settings", "recovery_settings", "jsonb not null"},
      {"device_analytics", "device_id", "uuid not null"},
      {"device_analytics", "eq", "jsonb"},
      {"analytics", "id", "uuid not null"},
      {"analytics", "volume", "json"},
  };
  for (const auto& [table, column, type] : cases) {
    EXPECT_EQ(columnType(table, column), type) << table << "." << column;
  }
}

TEST_F(SchemaTest, ForeignKeysAndCascades) {
  const std::string d1 = "11111111-1111-4111-8111-111111111111";
  const std::string d2 = "22222222-2222-4222-8222-222222222222";
  const std::string g1 = "33333333-3333-4333-8333-333333333333";
  // Both devices have an empty fingerprint, which the unique index lets through, but they need
  // different MACs.
  for (const auto& [id, mac] : {std::pair{d1, "AABBCCDDEE01"}, std::pair{d2, "AABBCCDDEE02"}}) {
    exec(
        "INSERT INTO devices (id, name, mac, state, fingerprint) VALUES ($1, 'd', $2, 'CONNECTED', "
        "'')",
        MakeParams(id, mac));
  }
  // A lambda because the rows are needed twice: deleting the group below removes them, and the
  // second half starts from the same state.
  auto addGroup = [&] {
    exec("INSERT INTO groups (id, name, created_at) VALUES ($1, 'g', now())", MakeParams(g1));
    exec("INSERT INTO group_multicasts (ip, port, group_id) VALUES ('239.1.2.3', 3567, $1)",
         MakeParams(g1));
    // $3 is used in both rows, so three values add both devices to the group.
    exec("INSERT INTO group_devices (device_id, group_id) VALUES ($1, $3), ($2, $3)",
         MakeParams(d1, d2, g1));
  };
  addGroup();

  // Each of the next three inserts names the existing group and has one thing wrong: an unknown
  // device, a text that is no uuid, and a pair that is already there.
  auto unknown = db_->Exec("INSERT INTO group_devices (device_id, group_id) VALUES ($1, $2)",
                           MakeParams("44444444-4444-4444-8444-444444444444", g1));
  EXPECT_TRUE(Is(unknown.Err(), ErrForeignKeyViolation)) << unknown.Err().Text();
  EXPECT_EQ(SqlState(unknown.Err()), "23503");
  auto not_uuid = db_->Exec("INSERT INTO group_devices (device_id, group_id) VALUES ($1, $2)",
                            MakeParams("nope", g1));
  // The text fails on conversion to uuid, so the code is 22P02 and not the foreign key's 23503.
  EXPECT_EQ(SqlState(not_uuid.Err()), "22P02");
  auto twice = db_->Exec("INSERT INTO group_devices (device_id, group_id) VALUES ($1, $2)",
                         MakeParams(d1, g1));
  EXPECT_TRUE(Is(twice.Err(), ErrUniqueViolation));
  EXPECT_EQ(ConstraintName(twice.Err()), "group_devices_pkey");

  // Deleting the group has to take its members and its multicast address along, with no statement
  // for either table.
  exec("DELETE FROM groups WHERE id = $1", MakeParams(g1));
  EXPECT_EQ(count("SELECT count(*) FROM group_devices"), "0");
  EXPECT_EQ(count("SELECT count(*) FROM group_multicasts"), "0");

  addGroup();
  exec("DELETE FROM devices WHERE id = $1", MakeParams(d1));
  // Listing the ids checks number and identity at once: only the deleted device's membership is
  // gone, the other device is still in the group.
  EXPECT_EQ(count("SELECT string_agg(device_id::text, ',') FROM group_devices"), d2);
  // The cascade stops at the membership row, so losing a device doesn't delete its group.
  EXPECT_EQ(count("SELECT count(*) FROM groups"), "1");
}

TEST_F(SchemaTest, UniqueIndexes) {
  // Returns the result instead of asserting, as some of these inserts are meant to fail.
  auto device = [&](const std::string& id, const std::string& mac, const std::string& fp) {
    return db_->Exec(
        "INSERT INTO devices (id, name, mac, state, fingerprint) VALUES ($1, 'd', $2, "
        "'READY_TO_ADD', $3)",
        MakeParams(id, mac, fp));
  };
  ASSERT_TRUE(device("11111111-1111-4111-8111-111111111111", "AA0000000001", "").Ok());
  EXPECT_TRUE(device("22222222-2222-4222-8222-222222222222", "AA0000000002", "").Ok())
      << "empty fingerprints do not collide";
  // Only the MAC repeats. The id is new and the fingerprint is empty, so no other constraint can
  // be the one that fires.
  auto mac = device("33333333-3333-4333-8333-333333333333", "AA0000000001", "");
  EXPECT_TRUE(Is(mac.Err(), ErrUniqueViolation));
  EXPECT_EQ(ConstraintName(mac.Err()), "idx_devices_mac");

  ASSERT_TRUE(device("44444444-4444-4444-8444-444444444444", "AA0000000004", "ab:cd").Ok());
  // Here the MAC is new and a fingerprint that isn't empty repeats, so the other index has to
  // answer.
  auto fp = device("55555555-5555-4555-8555-555555555555", "AA0000000005", "ab:cd");
  EXPECT_EQ(ConstraintName(fp.Err()), "idx_devices_fingerprint");

  const std::string g = "66666666-6666-4666-8666-666666666666";
  exec("INSERT INTO groups (id, name) VALUES ($1, 'g'), ($2, 'h')",
       MakeParams(g, "77777777-7777-4777-8777-777777777777"));
  exec("INSERT INTO group_multicasts (ip, port, group_id) VALUES ('239.0.0.9', 3567, $1)",
       MakeParams(g));
  // A different group asks for the same address and port and is still refused, so the group isn't
  // part of the key.
  auto taken =
      db_->Exec("INSERT INTO group_multicasts (ip, port, group_id) VALUES ('239.0.0.9', 3567, $1)",
                MakeParams("77777777-7777-4777-8777-777777777777"));
  EXPECT_EQ(ConstraintName(taken.Err()), "group_multicasts_pkey");
}

TEST_F(SchemaTest, SpaceRowCreatedWithOnlyItsIdReadsBack) {
  // Both columns read below are not null, so this insert works only because the schema gives them
  // defaults.
  exec("INSERT INTO settings (application_id) VALUES ($1)",
       MakeParams("88888888-8888-4888-8888-888888888888"));
  auto rows = fresh_->Query("SELECT space_name, recovery_settings::text FROM settings");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "");
  // jsonb is printed in PostgreSQL's own form, with a space after the colon, whatever spacing the
  // migration used.
  EXPECT_EQ(rows[0][1], R"({"enabled": false})");
}

}  // namespace
}  // namespace tavri::toolkit::database
