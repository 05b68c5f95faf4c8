/*
 * Wraps data or an error in its envelope and sends it through Context::JSON; errors are also
 * logged at a level that follows the status.
 */
#include "toolkit/http/responses.hpp"

namespace tavri::toolkit::http {

void Single(Context& ctx, int status, const Json& data) { ctx.JSON(status, SingleEnvelope(data)); }

void Collection(Context& ctx, int status, const Json& data, std::uint64_t total) {
  ctx.JSON(status, CollectionEnvelope(data, static_cast<std::uint32_t>(total)));
}

void RespLogger::Err(Context& ctx, int status, const Error& err) const {
  // Below 400 the client gets an empty object, and the error's text is neither logged nor sent.
  if (status < 400) {
    if (log_) log_->Info("request marked as unsuccessful, but status[{}] is not an error", status);
    ctx.JSON(status, Json::object());
    return;
  }
  if (log_) {
    if (status >= 500) {
      log_->Error("request unsuccessful: status[{}]: {}", status, err);
    } else {
      log_->Warn("request unsuccessful: status[{}]: {}", status, err);
    }
  }
  // A 404 carries "Not Found" as msg and the error's own text in the metadata.
  ctx.JSON(status, ErrorEnvelope(StatusText(status), err.Text()));
}

}  // namespace tavri::toolkit::http
