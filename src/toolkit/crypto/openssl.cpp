/*
 * Turns the oldest entry of OpenSSL's error queue into text appended to the caller's message, then
 * empties the queue.
 */
#include "toolkit/crypto/openssl.hpp"

#include <openssl/err.h>

namespace tavri::toolkit::crypto {

std::string SslErrorText(std::string_view what) {
  const unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    const char* lib = ERR_lib_error_string(code);
    const char* reason = ERR_reason_error_string(code);
    // A code without a registered reason string adds nothing, leaving `what` alone.
    if (reason) text += fmt::format(" ({}{}{})", lib ? lib : "", lib ? ": " : "", reason);
  }
  ERR_clear_error();
  return text;
}

Error SslError(std::string_view what) {
  return Error::New(SslErrorText(what));
}

}  // namespace tavri::toolkit::crypto
