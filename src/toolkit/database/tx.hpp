#pragma once
// Units of work: run a function inside a transaction, commit when it
// succeeds, roll back when it fails or faults.
#include <functional>
#include <memory>

#include "toolkit/database/transaction.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::toolkit::database {

// A function with no arguments that returns an error or success. It captures
// the transaction-bound repositories it needs.
using Unit = std::function<Error()>;

// Runs `unit` on a transaction the caller has begun, then commits or rolls it
// back. The messages go to `logger` ("BEGIN TRANSACTION", "COMMIT
// TRANSACTION", "ROLLBACK TRANSACTION" at debug; a fault as "PANIC[%v]
// TRACE[%s]\n" at error with the stack). A unit error comes back unchanged; a
// fault comes back as ErrUnitFault and never propagates.
Error Execute(Transaction& tx, const std::shared_ptr<Logger>& logger, const Unit& unit);

// A transaction handle with the logger of its caller. It offers every
// operation of the handle and adds Execute.
class Tx : public Executor {
 public:
  Tx(std::shared_ptr<Transaction> tx, std::shared_ptr<Logger> logger);

  Result<pqxx::result> Exec(std::string_view sql, const Params& params = {}) override;
  void AfterCommit(std::function<void()> fn) override;
  Error Commit();
  void Rollback();

  Error Execute(const Unit& unit);

  const std::shared_ptr<Transaction>& Handle() const { return tx_; }
  const std::shared_ptr<Logger>& StatementLogger() const override { return tx_->StatementLogger(); }

 private:
  std::shared_ptr<Transaction> tx_;
  std::shared_ptr<Logger> logger_;
};

}  // namespace tavri::toolkit::database
