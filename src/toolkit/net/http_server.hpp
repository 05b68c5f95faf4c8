#pragma once
// An HTTP/1.1 server (plain or TLS) on the shared io_context. Requests are
// parsed on I/O threads, handlers run on the worker pool, answers are written
// back asynchronously. Header size, body size and the time to receive a
// request are bounded.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "toolkit/error.hpp"
#include "toolkit/http/message.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/net/runtime.hpp"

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
  std::chrono::seconds header_timeout{10};
  std::chrono::seconds idle_timeout{60};  // keep-alive wait for the next request
  std::chrono::seconds body_timeout{120};
  std::chrono::seconds write_timeout{120};
  std::size_t ws_read_limit = 1024 * 1024;
  std::size_t ws_queue_limit = 1024;  // frames waiting per WebSocket connection
  // The server's own diagnostics (failed handshakes, handler faults).
  std::shared_ptr<Logger> log;
};

class HttpServer {
 public:
  HttpServer(Runtime& runtime, HttpServerOptions options, http::Handler handler);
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
