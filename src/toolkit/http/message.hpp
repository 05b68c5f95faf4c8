#pragma once
// The HTTP request and response as handlers see them, independent of the
// server that parsed them.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavri::toolkit::websocket {
class Conn;
}

namespace tavri::toolkit::http {

class BodyStream;
class Deferred;

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  std::string Get(std::string_view name) const;  // first value, or ""
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string name, std::string value);  // replaces every field of that name
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

struct Request {
  std::string method;
  std::string target;  // as sent: path and query, still encoded
  std::string path;    // decoded path
  std::string query;   // raw query, without "?"
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string body;
  std::string remote_addr;  // "ip:port" of the peer
  bool tls = false;

  // Path variables of the matched route.
  std::map<std::string, std::string> vars;
  // Values attached by middleware (the identified user, the core handle, ...).
  std::map<std::string, std::any> values;

  std::string Var(const std::string& name) const;
  // First value of a query parameter, decoded ("" when absent).
  std::string QueryValue(std::string_view name) const;
  std::optional<std::string> QueryParam(std::string_view name) const;
  std::string Header(std::string_view name) const { return headers.Get(name); }
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is a file streamed by the server (its size in `file_size`).
  std::string file_path;
  std::uint64_t file_size = 0;
  bool written = false;  // a status has been set by the handler
  // Set by a handler that accepts a WebSocket upgrade: the server completes
  // the handshake after the handler returns and hands over the connection.
  std::function<void(std::shared_ptr<websocket::Conn>)> upgrade;
  // A body produced while it is written (see body_stream.hpp). Its length is
  // the Content-Length header when the handler sets one; without it the body
  // is sent chunked (close-delimited to an HTTP/1.0 peer).
  std::shared_ptr<BodyStream> stream;
  // Set by a handler whose answer comes later (see body_stream.hpp): the
  // connection waits for it without holding a worker.
  std::shared_ptr<Deferred> deferred;
  // Body bytes written so far, after each piece of a file or streamed body.
  std::function<void(std::uint64_t sent)> on_progress;
  // Once the answer is over: the body bytes written and whether the whole
  // body reached the peer's socket.
  std::function<void(std::uint64_t sent, bool complete)> on_sent;

  void Write(int status_code, std::string bytes) {
    status = status_code;
    body = std::move(bytes);
    written = true;
  }
};

using Handler = std::function<void(Request&, Response&)>;

// A request's handler, chosen on the I/O thread that parsed the request.
// Handlers that may block (database, outgoing calls, files, waiting for a
// peer) run on the worker pool; the others run at once where they were chosen.
struct Resolved {
  Handler run;
  bool blocking = true;
};
using Resolver = std::function<Resolved(Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Percent-decoding of a path ("+" stays) or of a query component ("+" is a blank).
std::optional<std::string> PathUnescape(std::string_view s);
std::optional<std::string> QueryUnescape(std::string_view s);
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);

// The standard reason phrase of a status ("Not Found"), or "" when unknown.
std::string_view StatusText(int status);

}  // namespace tavri::toolkit::http
