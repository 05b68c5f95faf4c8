#pragma once
// One of the service's two HTTP servers: the internal one (plain HTTP on
// loopback) or the public one (TLS on every interface). Routes live under
// "/api", routes flagged public under "/public/api".
#include <memory>
#include <string>

#include "framework/core/core.hpp"
#include "framework/http/user.hpp"
#include "toolkit/http/router.hpp"
#include "toolkit/net/http_server.hpp"
#include "toolkit/net/runtime.hpp"

namespace tavri::framework {

class HttpService {
 public:
  HttpService(Core& core, toolkit::net::Runtime& runtime, bool internal);
  ~HttpService();

  void RegisterHandler(const std::string& method, const std::string& path, toolkit::http::ContextHandler handler,
                       bool is_public = false, toolkit::http::Runs runs = toolkit::http::Runs::kOnWorkers);
  // Serves the files under `directory` for paths that begin with `prefix`.
  void RegisterStaticServer(const std::string& prefix, const std::string& directory);
  void Use(toolkit::http::Middleware m) { root_.Use(std::move(m)); }
  toolkit::http::Router& Router() { return root_; }

  // Listens and serves; a failure is logged and returned, the rest of the
  // service goes on without this server.
  Error Start();
  // Stops accepting; open connections end with the runtime.
  void Stop();
  std::uint16_t Port() const;
  bool Internal() const { return internal_; }

  // Body limit of requests to a path prefix (uploads need more than the default).
  void SetBodyLimit(const std::string& path_prefix, std::uint64_t limit);

 private:
  Core& core_;
  toolkit::net::Runtime& runtime_;
  bool internal_;
  bool log_req_;
  std::shared_ptr<toolkit::Logger> log_;
  toolkit::http::Router root_;
  toolkit::http::Router* api_ = nullptr;
  toolkit::http::Router* public_api_ = nullptr;
  std::vector<std::pair<std::string, std::uint64_t>> body_limits_;
  std::unique_ptr<toolkit::net::HttpServer> server_;
};

// Middleware: logs each request (and, when asked, its redacted headers and body).
toolkit::http::Middleware RequestLogger(std::shared_ptr<toolkit::Logger> log, bool log_body);
// Middleware: puts the core handle into the request under "core".
toolkit::http::Middleware CoreAttachment(Core& core);
// Middleware: identifies the user of X-UserId (no request is refused here).
toolkit::http::Middleware UserIdentification(std::shared_ptr<UserSource> users,
                                             std::shared_ptr<toolkit::Logger> log);

// The text traced for a request body: redacted JSON, or a note when it is too large.
std::string BodyTrace(const toolkit::http::Request& req);

}  // namespace tavri::framework
