/*
 * Moves the schema to a chosen version over one dedicated connection and records progress in
 * schema_migrations. EnsureMigrations and MigrateTo take the advisory lock, read the recorded
 * state, have the files planned and run them one by one, stopping at the first error; Version and
 * Force work without that lock. All statements go through lease_, and each transaction object must
 * be gone before the next is created, because libpqxx allows one at a time on a connection.
 */
#include "toolkit/database/migrator.hpp"

#include <algorithm>
#include <fstream>
#include <pqxx/nontransaction>
#include <pqxx/transaction>
#include <sstream>
#include <thread>

#include "toolkit/database/db.hpp"
#include "toolkit/database/errors.hpp"
#include "toolkit/duration.hpp"

namespace tavri::toolkit::database {
namespace {

// Advisory locks are scoped to the database, so one fixed key serialises
// every process migrating the same database.
constexpr std::int64_t kLockKey = 0x7461767269'4d49;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations "
    "(version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL)";

// Opened as binary so that the SQL reaches the server byte for byte. An empty file is not an
// error: only the input stream's state is tested, and the result is an empty string.
Result<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: cannot read", path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Errorf("read {}: failed", path.string());
  return buf.str();
}

// True for an empty string too. A file holding only SQL comments is not blank and is still sent.
bool blank(const std::string& sql) {
  return sql.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

// The directory is read before connecting, so a bad file name fails without reaching the database.
// The lease taken here is kept until the destructor, which keeps the lock and the statements in
// one session.
Result<std::unique_ptr<Migrator>> Migrator::New(std::shared_ptr<Logger> logger,
                                                const ConnSettings& settings, std::string path,
                                                std::int64_t version, MigratorOptions options) {
  auto fail = [&](const Error& err) -> Result<std::unique_ptr<Migrator>> {
    if (logger) logger->Error("Init migrator failed: {}", err);
    return err;
  };
  auto files = MigrationFiles::Read(path);
  if (!files) return fail(files.Err());
  // One connection for the migrator's life: the advisory lock belongs to its session.
  auto pool =
      Pool::New(settings.ConnectionString(), PoolOptions{1, std::chrono::seconds(10)}, logger);
  auto lease = pool->Acquire();
  if (!lease) return fail(lease.Err());
  // The logger is moved only here, after the last use of fail, which reads it by reference.
  return std::unique_ptr<Migrator>(new Migrator(std::move(logger), std::move(path), version,
                                                options, std::move(files.Value()), pool,
                                                std::move(lease.Value())));
}

Migrator::Migrator(std::shared_ptr<Logger> logger, std::string path, std::int64_t version,
                   MigratorOptions options, MigrationFiles files, std::shared_ptr<Pool> pool,
                   Lease lease)
    : logger_(std::move(logger)),
      path_(std::move(path)),
      version_(version),
      options_(options),
      files_(std::move(files)),
      pool_(std::move(pool)),
      lease_(std::move(lease)) {}

// The lease goes back first, so that Close finds the connection idle and closes it, which ends the
// session.
Migrator::~Migrator() {
  lease_.Release();
  pool_->Close();
}

// Returns an empty Error once the lock is held. The deadline is tested after an attempt, so even a
// zero lock_wait tries once; with 60 seconds there are at most about 600 attempts.
Error Migrator::lock() {
  // Polled rather than a blocking pg_advisory_lock, so that a stop request
  // ends the wait within a tenth of a second.
  constexpr auto kPoll = std::chrono::milliseconds(100);
  const auto until = std::chrono::steady_clock::now() + options_.lock_wait;
  try {
    for (;;) {
      std::optional<bool> got;
      {
        // The block ends this transaction before the sleep, so none stays registered on the
        // connection while waiting.
        pqxx::nontransaction work(lease_.Conn());
        auto r = ExecOn(work, lease_, nullptr, "SELECT pg_try_advisory_lock($1)", MakeParams(kLockKey));
        if (!r) return Errorf("waiting for another migration: {}", r.Err());
        got = !r->empty() && (*r)[0][0].as<bool>();
      }
      if (*got) return Error();
      if (options_.stopping && options_.stopping()) return ErrMigrationStopped;
      if (std::chrono::steady_clock::now() >= until) {
        return Errorf("waiting for another migration: {}",
                      Error::New("lock not acquired within " + FormatDuration(options_.lock_wait)));
      }
      std::this_thread::sleep_for(kPoll);
    }
  } catch (const std::exception& e) {
    // After an exception the session's state is unknown, so the pool is told to close the
    // connection and not keep it.
    lease_.MarkBroken();
    return FromException(e);
  }
}

// Called from the destructors of the Unlock guards, where an escaping exception would end the
// process. PostgreSQL counts session locks, so each successful lock() needs exactly one call.
void Migrator::unlock() {
  try {
    pqxx::nontransaction work(lease_.Conn());
    (void)ExecOn(work, lease_, nullptr, "SELECT pg_advisory_unlock($1)", MakeParams(kLockKey));
  } catch (...) {
    // The lock ends with the session anyway.
  }
}

Error Migrator::ensureTable() {
  try {
    pqxx::nontransaction work(lease_.Conn());
    return ExecOn(work, lease_, nullptr, kCreateTable, {}).Err();
  } catch (const std::exception& e) {
    return FromException(e);
  }
}

// Creates the table first, so a database that was never migrated reads as version 0 and clean
// instead of failing on a missing table.
Result<MigrationState> Migrator::readVersion() {
  if (Error err = ensureTable()) return err;
  try {
    pqxx::nontransaction work(lease_.Conn());
    auto res =
        ExecOn(work, lease_, nullptr, "SELECT version, dirty FROM schema_migrations LIMIT 1", {});
    if (!res) return res.Err();
    if (res->empty()) return MigrationState{};
    return MigrationState{(*res)[0][0].as<std::int64_t>(), (*res)[0][1].as<bool>()};
  } catch (const std::exception& e) {
    return FromException(e);
  }
}

// Replaces the single row in one transaction, so other sessions see the old row or the new one,
// never none in between. Returning before the commit rolls the delete back. The table must already
// exist.
Error Migrator::writeVersion(std::int64_t version, bool dirty) {
  try {
    pqxx::work work(lease_.Conn());
    if (auto r = ExecOn(work, lease_, nullptr, "DELETE FROM schema_migrations", {}); !r)
      return r.Err();
    // Version 0 is stored as an empty table, which readVersion turns back into 0 and clean; the
    // dirty argument has no effect then.
    if (version > 0) {
      auto r = ExecOn(work, lease_, nullptr,
                      "INSERT INTO schema_migrations (version, dirty) VALUES ($1, $2)",
                      MakeParams(version, dirty));
      if (!r) return r.Err();
    }
    work.commit();
    return Error();
  } catch (const std::exception& e) {
    return FromException(e);
  }
}

// Runs one file and records its result. The file is read before anything is written, so an
// unreadable one leaves the record as it was. Going up from 4 to 5 first commits (5, true), then
// commits the file's changes together with (5, false).
Error Migrator::runStep(const MigrationStep& step) {
  auto sql = readFile(step.path);
  if (!sql) return sql.Err();
  // An up file is marked dirty first, in its own commit: if the file fails
  // (its transaction rolls back) or the process dies, the record says which
  // version was under way, and the next start forces it back and retries.
  // A down file commits together with its version, so it needs no mark.
  if (step.up) {
    if (Error err = writeVersion(step.version, true)) return err;
  }
  try {
    pqxx::work work(lease_.Conn());
    // A blank file skips execution but still moves the recorded version.
    if (!blank(*sql)) {
      if (auto r = ExecOn(work, lease_, nullptr, *sql, {}); !r) {
        return Errorf("{}: {}", step.path.filename().string(), r.Err());
      }
    }
    // Done inside the file's transaction and not through writeVersion, which would open a second
    // transaction on the connection and commit the version apart from the schema change.
    if (auto r = ExecOn(work, lease_, nullptr, "DELETE FROM schema_migrations", {}); !r)
      return r.Err();
    if (step.result_version > 0) {
      auto r = ExecOn(work, lease_, nullptr,
                      "INSERT INTO schema_migrations (version, dirty) VALUES ($1, false)",
                      MakeParams(step.result_version));
      if (!r) return r.Err();
    }
    work.commit();
  } catch (const std::exception& e) {
    return Errorf("{}: {}", step.path.filename().string(), FromException(e));
  }
  if (logger_) {
    logger_->Info("Migrated {} {} ({})", step.up ? "up" : "down", step.version,
                  step.path.filename().string());
  }
  return Error();
}

// The whole route is planned before the first file runs, so a gap changes nothing. If a later step
// fails, the steps before it stay committed.
Error Migrator::migrate(std::int64_t from, std::int64_t to) {
  auto steps = files_.Plan(from, to);
  if (!steps) return steps.Err();
  for (const MigrationStep& step : *steps) {
    if (Error err = runStep(step)) return err;
  }
  return Error();
}

Error Migrator::EnsureMigrations() {
  if (Error err = lock()) {
    if (logger_) logger_->Error("Get migrator version failed: {}", err);
    return err;
  }
  // Declared only after lock() succeeded, so that a failed attempt releases nothing; from here on
  // each return path unlocks.
  struct Unlock {
    Migrator* m;
    ~Unlock() { m->unlock(); }
  } unlock_guard{this};

  auto state = readVersion();
  if (!state) {
    if (logger_) logger_->Error("Get migrator version failed: {}", state.Err());
    return state.Err();
  }
  if (logger_) {
    logger_->Debug("Database currentVersion: {}, Dirty: {}, expectVersion: {}", state->version,
                   state->dirty, version_);
  }
  std::int64_t current = state->version;
  if (state->dirty) {
    // The file of the dirty version did not finish; its transaction left the
    // schema at the version below.
    current = std::max<std::int64_t>(state->version - 1, 0);
    // Dirty at 5 is recorded as 4 and clean, so the plan below starts again with the up file of 5.
    if (Error err = writeVersion(current, false)) {
      if (logger_) logger_->Error("Force set migrator version failed: {}", err);
      return err;
    }
  }
  // Plan accepts 0 as a target and would answer with down files, so a value below 1 has to be
  // stopped here.
  Error err = version_ < 1 ? Errorf("expected migration version {} must be at least 1", version_)
                           : migrate(current, version_);
  if (err) {
    if (logger_) logger_->Error("Migrate failed: {}", err);
    return err;
  }
  if (logger_) logger_->Debug("Database nowVersion: {}", version_);
  return Error();
}

// Goes up or down as needed. Unlike EnsureMigrations it refuses a dirty record, which Force can
// clear.
Error Migrator::MigrateTo(std::int64_t version) {
  if (Error err = lock()) return err;
  struct Unlock {
    Migrator* m;
    ~Unlock() { m->unlock(); }
  } unlock_guard{this};
  auto state = readVersion();
  if (!state) return state.Err();
  if (state->dirty) return Errorf("schema is dirty at version {}", state->version);
  return migrate(state->version, version);
}

// Not purely a read: it creates the version table when there is none.
Result<MigrationState> Migrator::Version() {
  return readVersion();
}

// The table is ensured here because writeVersion does not create it. Version 0 empties the table.
Error Migrator::Force(std::int64_t version) {
  if (version < 0) return Errorf("migration version {} is negative", version);
  if (Error err = ensureTable()) return err;
  return writeVersion(version, false);
}

}  // namespace tavri::toolkit::database
