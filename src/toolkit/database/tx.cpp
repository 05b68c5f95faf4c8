#include "toolkit/database/tx.hpp"

// libbacktrace names each frame's function, file and line, but its header
// ships only in GCC's private include directory. Other compilers (clang for
// the fuzz build) fall back to Boost's default backend, which names the
// functions it finds in the dynamic symbol table.
#if defined(BOOST_STACKTRACE_USE_BACKTRACE) && !__has_include(<backtrace.h>)
#undef BOOST_STACKTRACE_USE_BACKTRACE
#endif
#include <boost/stacktrace.hpp>
#include <exception>
#include <string>

#include "toolkit/database/errors.hpp"

namespace tavri::toolkit::database {
namespace {

std::string stackTrace() {
  try {
    return boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  } catch (...) {
    return "(stack trace unavailable)";
  }
}

}  // namespace

Error Execute(Transaction& tx, const std::shared_ptr<Logger>& logger, const Unit& unit) {
  if (logger) logger->Debug("BEGIN TRANSACTION");
  Error err;
  std::string fault;
  bool faulted = false;
  try {
    err = unit ? unit() : Error();
  } catch (const std::exception& e) {
    faulted = true;
    fault = e.what();
  } catch (...) {
    faulted = true;
    fault = "non-standard exception";
  }
  if (faulted) {
    // The handler runs after unwinding, so the trace shows where the unit was
    // run from; the fault's own text says what went wrong.
    if (logger) logger->Error("PANIC[{}] TRACE[{}]\n", fault, stackTrace());
    if (logger) logger->Debug("ROLLBACK TRANSACTION");
    tx.Rollback();
    return Errorf("{}: {}", ErrUnitFault, fault);
  }
  if (err) {
    if (logger) logger->Debug("ROLLBACK TRANSACTION");
    tx.Rollback();
    return err;
  }
  if (logger) logger->Debug("COMMIT TRANSACTION");
  return tx.Commit();
}

Tx::Tx(std::shared_ptr<Transaction> tx, std::shared_ptr<Logger> logger)
    : tx_(std::move(tx)), logger_(std::move(logger)) {}

Result<pqxx::result> Tx::Exec(std::string_view sql, const Params& params) {
  return tx_->Exec(sql, params);
}

void Tx::AfterCommit(std::function<void()> fn) {
  tx_->AfterCommit(std::move(fn));
}

Error Tx::Commit() {
  return tx_->Commit();
}

void Tx::Rollback() {
  tx_->Rollback();
}

Error Tx::Execute(const Unit& unit) {
  return database::Execute(*tx_, logger_, unit);
}

}  // namespace tavri::toolkit::database
