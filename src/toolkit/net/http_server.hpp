#pragma once
// An HTTP/1.1 server (plain or TLS) on the shared io_context. Requests are
// parsed on I/O threads, handlers run on the worker pool, answers are written
// back asynchronously. Header size, body size and the time to receive a
// request are bounded; when the worker pool's queue is full the answer is 503.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "toolkit/error.hpp"
#include "toolkit/http/message.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/net/runtime.hpp"
#include "toolkit/websocket/conn.hpp"

namespace tavri::toolkit::net {

struct HttpServerOptions {
  std::string host;  // "" listens on every interface
  std::uint16_t port = 0;  // 0 picks a free port
  std::string tls_cert;  // both set: HTTPS
  std::string tls_key;
  std::size_t header_limit = 16 * 1024;
  std::uint64_t body_limit = 1024 * 1024;
  // A larger (or smaller) limit for some requests, decided from the head.
  std::function<std::uint64_t(const http::Request& head)> body_limit_for;
  // Time to receive a request's headers once its first byte arrived (and the
  // whole first request line and headers of a new connection).
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);  // keep-alive wait for the next request
  // A body or an answer that makes no progress for this long is cut; large
  // uploads and downloads go on as long as bytes move.
  std::chrono::steady_clock::duration io_timeout = std::chrono::seconds(60);
  websocket::ConnOptions ws;
  // The server's own diagnostics (failed handshakes, handler faults).
  std::shared_ptr<Logger> log;
};

class HttpServer {
 public:
  // Every handler runs on the worker pool.
  HttpServer(Runtime& runtime, HttpServerOptions options, http::Handler handler);
  // The resolver picks each request's handler on the I/O thread; handlers
  // that do not block run there at once.
  HttpServer(Runtime& runtime, HttpServerOptions options, http::Resolver resolver);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens (a port in use or unreadable TLS files fail here), then accepts.
  Error Start();
  // The bound port (after Start).
  std::uint16_t Port() const;
  // Stops accepting; open connections end with the runtime.
  void Stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavri::toolkit::net
