/*
 * Builds the convenience calls on the virtual Exec, so the pooled handle and a transaction share
 * them. The three write calls go through one helper that returns the affected row count, while
 * First and Find return data.
 */
#include "toolkit/database/executor.hpp"

#include "toolkit/database/errors.hpp"

namespace tavri::toolkit::database {

Result<std::int64_t> Executor::write(std::string_view sql, const Params& params) {
  auto res = Exec(sql, params);
  if (!res) return res.Err();
  const std::int64_t rows = static_cast<std::int64_t>(res->affected_rows());
  if (const auto& log = StatementLogger()) log->Debug("Rows affected: {}", rows);
  return rows;
}

Result<std::int64_t> Executor::Create(std::string_view sql, const Params& params) {
  return write(sql, params);
}
Result<std::int64_t> Executor::Update(std::string_view sql, const Params& params) {
  return write(sql, params);
}
Result<std::int64_t> Executor::Delete(std::string_view sql, const Params& params) {
  return write(sql, params);
}

Result<pqxx::row> Executor::First(std::string_view sql, const Params& params) {
  auto res = Exec(sql, params);
  if (!res) return res.Err();
  // Further rows are ignored. The returned row shares the result's data, so it outlives `res`.
  if (res->empty()) return ResourceNotFound;
  return res->front();
}

Result<pqxx::result> Executor::Find(std::string_view sql, const Params& params) {
  return Exec(sql, params);
}

void TraceStatement(Logger* logger, std::string_view sql, std::int64_t rows) {
  // The level is tested first, so no text is formatted while tracing is off.
  if (logger != nullptr && logger->Enabled(Level::Trace)) logger->Trace("{}\n{}", sql, rows);
}

}  // namespace tavri::toolkit::database
