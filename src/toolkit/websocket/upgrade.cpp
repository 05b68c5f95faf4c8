/*
 * Vets the HTTP request that would open a WebSocket connection and writes the plain-text answer
 * when it is turned down. CheckUpgrade tests one requirement after another and returns an Error
 * for the first that fails, or an empty Error once they have passed. RefuseUpgrade does not look
 * at that Error: the caller runs the check, picks the status and then asks for the refusal.
 */
#include "toolkit/websocket/upgrade.hpp"

namespace tavri::toolkit::websocket {
namespace {

// True when the comma-separated header list holds `token` (any case).
bool hasToken(const http::Headers& headers, std::string_view name, std::string_view token) {
  for (const auto& value : headers.Values(name)) {
    std::size_t start = 0;
    // The bound is inclusive because start can equal the size after a trailing comma, which gives
    // one last empty part. In "keep-alive, Upgrade" the comma is at 10, so the second part starts
    // at 11 and sheds its space before the comparison.
    while (start <= value.size()) {
      std::size_t comma = value.find(',', start);
      std::string_view part(value.data() + start, (comma == std::string::npos ? value.size() : comma) - start);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (http::EqualFold(part, token)) return true;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

}  // namespace

Error CheckUpgrade(const http::Request& req) {
  if (!hasToken(req.headers, "Connection", "upgrade")) {
    return Error::New(
        "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header");
  }
  if (!hasToken(req.headers, "Upgrade", "websocket")) {
    return Error::New(
        "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header");
  }
  if (req.method != "GET") return Error::New("websocket: the client is not using the websocket protocol: request method is not GET");
  // HTTP/1.0 has no upgrade: accepting the headers would answer with a plain
  // response the client takes for a handshake.
  if (req.version < 11) return Error::New("websocket: the client is not using the websocket protocol: HTTP/1.1 required");
  if (!hasToken(req.headers, "Sec-Websocket-Version", "13")) {
    return Error::New("websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (req.headers.Get("Sec-WebSocket-Key").empty()) {
    return Error::New("websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank");
  }
  return {};
}

void RefuseUpgrade(http::Response& resp, int status) {
  // Names the version CheckUpgrade accepts, so a client refused over its version can learn which
  // one to offer.
  resp.headers.Set("Sec-Websocket-Version", "13");
  resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  resp.Write(status, std::string(http::StatusText(status)) + "\n");
}

}  // namespace tavri::toolkit::websocket
