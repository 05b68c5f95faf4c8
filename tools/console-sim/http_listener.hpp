#pragma once
// A small HTTP/1.1 server on one port: keep-alive, one request at a time per
// connection, handlers on the I/O threads (they never block). A WebSocket
// upgrade for `upgrade_path` is handed over together with its connection.
// Close() and Listen() let the port go away and come back, as a restarting
// console core does.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "toolkit/error.hpp"

namespace tavri::tools::console_sim {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as received
  std::string body;
};

struct HttpResponse {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// A WebSocket upgrade request with its connection (upgrade.hpp).
struct Upgrade;

class HttpListener {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  using UpgradeHandler = std::function<void(std::unique_ptr<Upgrade>)>;

  HttpListener(boost::asio::io_context& io, std::string host, Handler handler,
               std::string upgrade_path = {}, UpgradeHandler on_upgrade = {});
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Binds and listens on `port` (0 picks a free one), then accepts.
  Error Listen(std::uint16_t port);
  // The bound port: still known after Close().
  std::uint16_t Port() const;
  bool Listening() const;
  // Stops accepting and closes every open HTTP connection. Connections
  // handed over as WebSockets are no longer its own.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The path of a request target: up to the query.
std::string PathOf(const std::string& target);

}  // namespace tavri::tools::console_sim
