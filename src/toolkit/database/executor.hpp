#pragma once
// What a repository talks to: the pool-backed handle or a transaction. A
// repository bound to either one runs the same code.
#include <cstdint>
#include <functional>
#include <memory>
#include <pqxx/result>
#include <pqxx/row>
#include <string_view>

#include "toolkit/database/params.hpp"
#include "toolkit/error.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::toolkit::database {

class Executor {
 public:
  virtual ~Executor() = default;

  // Runs one statement with its parameters bound to $1, $2, ...
  virtual Result<pqxx::result> Exec(std::string_view sql, const Params& params = {}) = 0;

  // Runs `fn` once the work done so far is durable: at once on the shared
  // handle, after the commit inside a transaction (and never after a
  // rollback). Announcements of repositories go through here so that nobody
  // hears of a change that is then rolled back.
  virtual void AfterCommit(std::function<void()> fn) = 0;

  // Inserts, updates and deletes: the number of rows affected, logged as
  // "Rows affected: %d" (debug).
  Result<std::int64_t> Create(std::string_view sql, const Params& params = {});
  Result<std::int64_t> Update(std::string_view sql, const Params& params = {});
  Result<std::int64_t> Delete(std::string_view sql, const Params& params = {});
  // The first row, or ResourceNotFound.
  Result<pqxx::row> First(std::string_view sql, const Params& params = {});
  // All rows; none is not an error.
  Result<pqxx::result> Find(std::string_view sql, const Params& params = {});

  // The "database" topic logger: statement traces and affected rows.
  virtual const std::shared_ptr<Logger>& StatementLogger() const = 0;

 private:
  Result<std::int64_t> write(std::string_view sql, const Params& params);
};

// The statement trace: SQL text, a newline and the affected rows (trace level).
// Parameters are not logged: they may hold secrets.
void TraceStatement(Logger* logger, std::string_view sql, std::int64_t rows);

}  // namespace tavri::toolkit::database
