#pragma once
// The shared database handle: statements run on pooled connections in
// autocommit mode; Begin() starts a transaction on a connection of its own.
#include <memory>
#include <pqxx/transaction_base>

#include "toolkit/database/executor.hpp"
#include "toolkit/database/pool.hpp"

namespace tavri::toolkit::database {

class Transaction;

class DB : public Executor {
 public:
  // `logger` is the "database" topic logger.
  DB(std::shared_ptr<Pool> pool, std::shared_ptr<Logger> logger);

  Result<pqxx::result> Exec(std::string_view sql, const Params& params = {}) override;
  // Nothing to wait for outside a transaction: runs `fn` now.
  void AfterCommit(std::function<void()> fn) override;

  // Begins a transaction on a connection it keeps until commit or rollback.
  Result<std::shared_ptr<Transaction>> Begin();

  // One round trip on a pooled connection.
  Error Ping();

  Pool& GetPool() { return *pool_; }
  // Closes the pool: later statements fail with ErrPoolClosed.
  void Close();

  const std::shared_ptr<Logger>& StatementLogger() const override { return logger_; }

 private:
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Logger> logger_;
};

// Runs one statement inside `work` on the leased connection, tracing it and
// turning exceptions into Errors; a broken connection marks the lease so that
// the pool drops it.
Result<pqxx::result> ExecOn(pqxx::transaction_base& work, Lease& lease, Logger* logger,
                            std::string_view sql, const Params& params);

}  // namespace tavri::toolkit::database
