#pragma once
// The answer functions of the API handlers.
#include <cstdint>
#include <memory>

#include "toolkit/http/context.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::toolkit::http {

// {"err":null,"type":"single","data":data} with the status.
void Single(Context& ctx, int status, const Json& data);
// {"err":null,"type":"collection","data":data,"offset":0,"limit":0,"total":total}.
void Collection(Context& ctx, int status, const Json& data, std::uint64_t total);

// Logs unsuccessful requests and answers them in the error envelope.
class RespLogger {
 public:
  explicit RespLogger(std::shared_ptr<Logger> log) : log_(std::move(log)) {}
  void Err(Context& ctx, int status, const Error& err) const;
  const std::shared_ptr<Logger>& Log() const { return log_; }

 private:
  std::shared_ptr<Logger> log_;
};

}  // namespace tavri::toolkit::http
