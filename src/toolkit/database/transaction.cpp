/*
 * Runs statements in one libpqxx transaction on a leased connection and ends it by commit,
 * rollback or destruction. A non-null work_ means the transaction is open; once it is reset, Exec
 * and Commit return ErrTxDone. Failure paths and Rollback share finishLocked, while a successful
 * Commit releases the lease itself and then runs the queued hooks. One mutex guards this state and
 * is held while a statement runs, so concurrent callers take turns on the connection.
 */
#include "toolkit/database/transaction.hpp"

#include <pqxx/except>

#include "toolkit/database/db.hpp"
#include "toolkit/database/errors.hpp"

namespace tavri::toolkit::database {

Transaction::Transaction(Lease lease, std::shared_ptr<Logger> logger)
    : lease_(std::move(lease)), logger_(std::move(logger)) {}

Result<std::shared_ptr<Transaction>> Transaction::Begin(Lease lease,
                                                        std::shared_ptr<Logger> logger) {
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<Transaction> tx(new Transaction(std::move(lease), std::move(logger)));
  try {
    tx->work_ = std::make_unique<pqxx::work>(tx->lease_.Conn());
    TraceStatement(tx->logger_.get(), "BEGIN", 0);
  } catch (const std::exception& e) {
    tx->lease_.MarkBroken();
    tx->lease_.Release();
    return FromException(e);
  }
  return tx;
}

Transaction::~Transaction() {
  std::lock_guard lock(mu_);
  after_commit_.clear();
  finishLocked();
}

// Call with mu_ held. Ending twice is normal, since the destructor comes here after Commit or
// Rollback too: work_ is then null and only the lease release repeats.
void Transaction::finishLocked() {
  if (work_) {
    if (lease_.Broken() || SessionEnded(lease_.Conn())) {
      // No ROLLBACK over a dead session (the server already ended the
      // transaction, and libpq leaks the failed result): close it, so that
      // the abort below fails at once.
      lease_.MarkBroken();
      lease_.Conn().disconnect();
    }
    try {
      work_->abort();
    } catch (...) {
      lease_.MarkBroken();
    }
    // The libpqxx transaction refers to the connection, so it must be destroyed before the lease
    // is given back.
    work_.reset();
  }
  lease_.Release();
}

Result<pqxx::result> Transaction::Exec(std::string_view sql, const Params& params) {
  std::lock_guard lock(mu_);
  if (!work_) return ErrTxDone;
  if (SessionEnded(lease_.Conn())) {
    // Fail without sending: the transaction is gone with the session.
    lease_.MarkBroken();
    statement_failed_ = true;
    return Errorf("{}: server closed the connection", ErrBrokenConnection);
  }
  auto res = ExecOn(*work_, lease_, logger_.get(), sql, params);
  if (!res) statement_failed_ = true;
  return res;
}

void Transaction::AfterCommit(std::function<void()> fn) {
  if (!fn) return;
  std::lock_guard lock(mu_);
  // Once the transaction has ended, the hook is dropped without notice to the caller.
  if (work_) after_commit_.push_back(std::move(fn));
}

Error Transaction::Commit() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mu_);
    if (!work_) return ErrTxDone;
    if (SessionEnded(lease_.Conn())) {
      after_commit_.clear();
      finishLocked();
      return Errorf("{}: server closed the connection", ErrBrokenConnection);
    }
    // In an aborted PostgreSQL transaction the probe fails too, and its error is returned instead
    // of a false success. The flag is never cleared, so a recovered transaction still pays for one
    // probe.
    if (statement_failed_) {
      // Still usable only when the caller recovered (ROLLBACK TO SAVEPOINT).
      auto probe = ExecOn(*work_, lease_, logger_.get(), "SELECT 1", {});
      if (!probe) {
        after_commit_.clear();
        finishLocked();
        return probe.Err();
      }
    }
    try {
      work_->commit();
      TraceStatement(logger_.get(), "COMMIT", 0);
    } catch (const std::exception& e) {
      // After these errors the session is unusable, or it is unknown whether the commit took
      // effect. Other errors, such as a deferred constraint that fails at COMMIT, leave the lease
      // unmarked here.
      if (dynamic_cast<const pqxx::in_doubt_error*>(&e) != nullptr ||
          dynamic_cast<const pqxx::broken_connection*>(&e) != nullptr || !lease_.Conn().is_open()) {
        lease_.MarkBroken();
      }
      after_commit_.clear();
      finishLocked();
      return FromException(e);
    }
    // Ending the transaction and releasing the lease before the hooks run means a hook does not
    // hold this connection while it asks for another.
    work_.reset();
    lease_.Release();
    hooks.swap(after_commit_);
  }
  // Outside the lock: a hook may well start new database work.
  for (auto& hook : hooks) {
    try {
      hook();
    } catch (const std::exception& e) {
      if (logger_) logger_->Error("after-commit hook failed: {}", e.what());
    } catch (...) {
      if (logger_) logger_->Error("after-commit hook failed");
    }
  }
  return Error();
}

void Transaction::Rollback() {
  std::lock_guard lock(mu_);
  after_commit_.clear();
  if (work_) TraceStatement(logger_.get(), "ROLLBACK", 0);
  finishLocked();
}

bool Transaction::Done() const {
  std::lock_guard lock(mu_);
  return !work_;
}

}  // namespace tavri::toolkit::database
