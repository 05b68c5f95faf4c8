/*
 * Runs statements on leased pool connections and reports exceptions as Errors. Exec leases a
 * connection for one statement and hands it to ExecOn, which works on whatever pqxx transaction it
 * is given; Begin moves its lease into the new Transaction instead.
 */
#include "toolkit/database/db.hpp"

#include <pqxx/except>
#include <pqxx/nontransaction>
#include <pqxx/prepared_statement>

#include "toolkit/database/errors.hpp"
#include "toolkit/database/transaction.hpp"

namespace tavri::toolkit::database {

Result<pqxx::result> ExecOn(pqxx::transaction_base& work, Lease& lease, Logger* logger,
                            std::string_view sql, const Params& params) {
  const std::string query(sql);
  try {
    pqxx::result res = params.empty()
                           ? work.exec(query)
                           : work.exec_params(query, pqxx::prepare::make_dynamic_params(params));
    TraceStatement(logger, sql, static_cast<std::int64_t>(res.affected_rows()));
    return res;
  } catch (const std::exception& e) {
    // A row count of -1 marks a failed statement in the trace.
    TraceStatement(logger, sql, -1);
    // An ordinary SQL error, such as a unique violation, leaves the connection usable. Only a lost
    // or closed connection, or a statement whose outcome is unknown, condemns the lease.
    if (dynamic_cast<const pqxx::broken_connection*>(&e) != nullptr ||
        dynamic_cast<const pqxx::in_doubt_error*>(&e) != nullptr || !lease.Conn().is_open()) {
      lease.MarkBroken();
    }
    return FromException(e);
  }
}

DB::DB(std::shared_ptr<Pool> pool, std::shared_ptr<Logger> logger)
    : pool_(std::move(pool)), logger_(std::move(logger)) {}

Result<pqxx::result> DB::Exec(std::string_view sql, const Params& params) {
  auto lease = pool_->Acquire();
  if (!lease) return lease.Err();
  try {
    // Declared after the lease, so it is destroyed first, while the connection is still held. Its
    // constructor can throw outside ExecOn's own handler, which is what the catch below covers.
    pqxx::nontransaction work(lease->Conn());
    return ExecOn(work, *lease, logger_.get(), sql, params);
  } catch (const std::exception& e) {
    lease->MarkBroken();
    return FromException(e);
  }
}

void DB::AfterCommit(std::function<void()> fn) {
  if (fn) fn();
}

Result<std::shared_ptr<Transaction>> DB::Begin() {
  auto lease = pool_->Acquire();
  if (!lease) return lease.Err();
  return Transaction::Begin(std::move(*lease), logger_);
}

Error DB::Ping() {
  auto res = Exec("SELECT 1");
  return res.Err();
}

void DB::Close() {
  pool_->Close();
}

}  // namespace tavri::toolkit::database
