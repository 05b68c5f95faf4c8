#pragma once
// A small HTTP/1.1 server on one address, plain or over TLS: keep-alive, one
// request at a time per connection. Handlers answer through `Respond`, from
// any thread and at any later time; a handler that never answers keeps the
// connection open and silent for as long as it holds the responder.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "toolkit/error.hpp"

namespace tavri::tools::device_sim {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as received
  std::string body;
  std::string remote;  // the peer's address
};

struct HttpResponse {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
};

using Respond = std::function<void(HttpResponse)>;

class HttpServer {
 public:
  using Handler = std::function<void(HttpRequest, Respond)>;

  // With `tls`, every connection starts with a TLS handshake.
  HttpServer(boost::asio::io_context& io, Handler handler,
             std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (0 picks a free port) and accepts.
  Error Listen(const std::string& host, std::uint16_t port);
  std::uint16_t Port() const;
  // Stops accepting; open connections end with the I/O threads.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The path of a request target, up to the query.
std::string PathOf(const std::string& target);
// The value of `key` in the target's query ("" when absent), %XX and '+' decoded.
std::string QueryValue(const std::string& target, const std::string& key);
// The whole query of the target ("" when none), %XX and '+' decoded.
std::string QueryText(const std::string& target);

}  // namespace tavri::tools::device_sim
