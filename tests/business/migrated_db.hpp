#pragma once
// A database of the test's own with the product's schema, and an executor on
// it, for the repository-level tests of the business rooms.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "toolkit/database/db.hpp"
#include "toolkit/database/migrator.hpp"
#include "toolkit/database/pool.hpp"
#include "toolkit/database/tx.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/database/fresh_database.hpp"

namespace tavri::testing {

// The schema version the tests migrate to: the newest migration.
inline constexpr std::int64_t kSchemaVersion = 4;

class MigratedDb {
 public:
  // Leaves db() null (and *why set) when the services are not running.
  // `log` receives the statements (none by default).
  bool Open(std::string* why, std::shared_ptr<toolkit::Logger> log = nullptr) {
    if (log) log_ = std::move(log);
    auto svc = LoadServices(why);
    if (!svc) return false;
    fresh_ = std::make_unique<toolkit::database::testing::FreshDatabase>(*svc);
    auto m = toolkit::database::Migrator::New(log_, fresh_->Settings(), std::string(TAVRI_SOURCE_DIR) + "/migrations", kSchemaVersion);
    if (!m) {
      *why = m.Err().Text();
      return false;
    }
    if (Error err = m.Value()->EnsureMigrations()) {
      *why = err.Text();
      return false;
    }
    db_ = std::make_shared<toolkit::database::DB>(
        toolkit::database::Pool::New(fresh_->Settings().ConnectionString(), toolkit::database::PoolOptions{}, log_),
        log_);
    return true;
  }

  toolkit::database::DB& db() { return *db_; }
  const toolkit::database::testing::FreshDatabase& fresh() const { return *fresh_; }

 private:
  std::shared_ptr<toolkit::Logger> log_ = std::make_shared<toolkit::Logger>("db", toolkit::Level::Warn,
                                                                            std::vector<std::shared_ptr<toolkit::Sink>>{});
  std::unique_ptr<toolkit::database::testing::FreshDatabase> fresh_;
  std::shared_ptr<toolkit::database::DB> db_;
};

}  // namespace tavri::testing
