#pragma once
// Helpers for the database tests: a database of its own per test (so tests
// run in parallel), and a logger whose lines the test can read.
#include <memory>
#include <mutex>
#include <pqxx/connection>
#include <string>
#include <vector>

#include "support/services.hpp"
#include "toolkit/database/settings.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::toolkit::database::testing {

// Keeps every line written to it.
class MemorySink : public Sink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  // Lines that contain `text`.
  std::vector<std::string> Matching(std::string_view text) const;
  std::string All() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct CapturedLogger {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::shared_ptr<Logger> logger;
  explicit CapturedLogger(const std::string& topic, Level level = Level::Trace)
      : logger(std::make_shared<Logger>(topic, level, std::vector<std::shared_ptr<Sink>>{sink})) {}
};

// CREATE DATABASE with a unique name on construction, DROP ... WITH (FORCE)
// on destruction.
class FreshDatabase {
 public:
  explicit FreshDatabase(const tavri::testing::Services& svc, const std::string& owner = "");
  ~FreshDatabase();
  FreshDatabase(const FreshDatabase&) = delete;
  FreshDatabase& operator=(const FreshDatabase&) = delete;

  const std::string& Name() const { return name_; }
  // Settings that reach this database as the services' superuser.
  ConnSettings Settings() const;
  // Runs SQL on this database on a connection of its own, outside any pool.
  // Values are bound to $1, $2, ...
  std::vector<std::vector<std::string>> Query(const std::string& sql, const std::vector<std::string>& params = {}) const;
  // Runs SQL on the services' maintenance database.
  void Admin(const std::string& sql) const;
  // Drops the database now (terminating its sessions).
  void Drop();

 private:
  tavri::testing::Services svc_;
  std::string name_;
  bool dropped_ = false;
};

// A name nobody else uses: prefix, process id and a counter.
std::string UniqueName(const std::string& prefix);
// The superuser connection string of the services for database `db`.
std::string AdminConnInfo(const tavri::testing::Services& svc, const std::string& db);
// A loopback port that nothing listens on.
int ClosedPort();

}  // namespace tavri::toolkit::database::testing
