#pragma once
// Brings the schema to the version the program expects, from the numbered
// files of the migrations directory, keeping the version and a dirty flag in
// schema_migrations (one row).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "toolkit/database/migration_files.hpp"
#include "toolkit/database/pool.hpp"
#include "toolkit/database/settings.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::toolkit::database {

struct MigrationState {
  std::int64_t version = 0;  // 0: never migrated
  bool dirty = false;
};

struct MigratorOptions {
  // How long to wait for another process that is migrating the same database.
  Duration lock_wait = std::chrono::seconds(60);
  // Asked while waiting for that lock: true gives up at once (the service is stopping).
  std::function<bool()> stopping;
};

// The wait for the migration lock ended because the service is stopping.
inline const Error ErrMigrationStopped = Error::Sentinel("stopped while waiting for another migration");

class Migrator {
 public:
  // Reads the directory and connects with the same settings as the service;
  // failure logs "Init migrator failed: %v" (error). `logger` is the
  // "migrator" topic logger.
  static Result<std::unique_ptr<Migrator>> New(std::shared_ptr<Logger> logger,
                                               const ConnSettings& settings, std::string path,
                                               std::int64_t version, MigratorOptions options = {});
  ~Migrator();

  // Under a database-wide advisory lock: read the state, force a dirty
  // version V to V − 1, migrate to the expected version.
  Error EnsureMigrations();

  // The same steps towards any version (0 runs every down file), for tools
  // and tests; EnsureMigrations refuses version 0 because an absent setting
  // reads as 0.
  Error MigrateTo(std::int64_t version);
  Result<MigrationState> Version();
  // Records `version` as clean without running any file.
  Error Force(std::int64_t version);

 private:
  Migrator(std::shared_ptr<Logger> logger, std::string path, std::int64_t version,
           MigratorOptions options, MigrationFiles files, std::shared_ptr<Pool> pool, Lease lease);

  Error lock();
  void unlock();
  Error ensureTable();
  Result<MigrationState> readVersion();
  Error writeVersion(std::int64_t version, bool dirty);
  Error migrate(std::int64_t from, std::int64_t to);
  Error runStep(const MigrationStep& step);

  std::shared_ptr<Logger> logger_;
  std::string path_;
  std::int64_t version_;
  MigratorOptions options_;
  MigrationFiles files_;
  std::shared_ptr<Pool> pool_;
  Lease lease_;
};

}  // namespace tavri::toolkit::database
