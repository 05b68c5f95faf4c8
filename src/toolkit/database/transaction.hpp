#pragma once
// The database handle in transaction mode: every statement runs inside one
// transaction on one connection, ended by exactly one Commit or Rollback.
#include <functional>
#include <memory>
#include <mutex>
#include <pqxx/transaction>
#include <vector>

#include "toolkit/database/executor.hpp"
#include "toolkit/database/pool.hpp"

namespace tavri::toolkit::database {

class Transaction : public Executor {
 public:
  // Sends BEGIN on the leased connection. `logger` is the "database" topic logger.
  static Result<std::shared_ptr<Transaction>> Begin(Lease lease, std::shared_ptr<Logger> logger);
  // Rolls back when neither Commit nor Rollback was called.
  ~Transaction() override;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Result<pqxx::result> Exec(std::string_view sql, const Params& params = {}) override;
  // Queued until Commit succeeds; Rollback drops the queue.
  void AfterCommit(std::function<void()> fn) override;

  // Commits, gives the connection back, then runs the after-commit hooks in
  // the order they were added. A hook that throws is logged and skipped: the
  // data is committed either way.
  Error Commit();
  // Rolls back and gives the connection back; the hooks are dropped. A
  // failing rollback is not reported (the server ends the transaction when
  // the connection goes).
  void Rollback();
  bool Done() const;

  const std::shared_ptr<Logger>& StatementLogger() const override { return logger_; }

 private:
  Transaction(Lease lease, std::shared_ptr<Logger> logger);
  void finishLocked();

  mutable std::mutex mu_;
  Lease lease_;
  std::unique_ptr<pqxx::work> work_;
  std::shared_ptr<Logger> logger_;
  std::vector<std::function<void()>> after_commit_;
  // A statement failed: the server may have aborted the transaction, in which
  // case COMMIT would quietly roll back. Commit checks before it reports success.
  bool statement_failed_ = false;
};

}  // namespace tavri::toolkit::database
