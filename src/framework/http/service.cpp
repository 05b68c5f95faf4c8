/*
 * Gathers routes, static directories and body limits on one root router, then serves that router
 * either on the loopback address or on the public port with the configured certificate and key.
 * Registration comes first: Start copies the limits, adds the request logger and the core
 * attachment to the router, and only then builds and starts the server. The logger brackets each
 * request it passes on with a start and a completion line. The other two middlewares leave values
 * in the request, under "core" and "user", for whatever runs after them. Start does not add
 * UserIdentification, so it must be attached separately through Use.
 */
#include "framework/http/service.hpp"

#include <chrono>

#include "toolkit/duration.hpp"
#include "toolkit/http/static_files.hpp"
#include "toolkit/log/redact.hpp"
#include "toolkit/quote.hpp"

namespace tavri::framework {
namespace http = toolkit::http;

namespace {
constexpr std::uint64_t kTraceLimit = 4096;
}

// Body logging is decided once here, so a later change to the log section does not reach this
// server. A missing section counts as an empty one.
HttpService::HttpService(Core& core, toolkit::net::Runtime& runtime, bool internal)
    : core_(core),
      runtime_(runtime),
      internal_(internal),
      log_req_(core.Config("log").value_or(toolkit::Config()).GetBool("logReqBody")),
      log_(core.Logger("http")) {}

HttpService::~HttpService() {
  if (server_) server_->Stop();
}

void HttpService::RegisterHandler(const std::string& method, const std::string& path, http::ContextHandler handler,
                                  bool is_public, http::Runs runs) {
  log_->Info("Register {} http handler: {} {}", internal_ ? "internal" : "public", method, path);
  // The reference aliases the member pointer, so the sub-router made on first use is remembered
  // and later calls add to the same one.
  http::Router*& sub = is_public ? public_api_ : api_;
  if (!sub) sub = &root_.SubRouter(is_public ? "/public/api" : "/api");
  static const char* const kMethods[] = {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE"};
  for (const char* m : kMethods) {
    if (method == m) {
      sub->Handle(method, path, std::move(handler), runs);
      return;
    }
  }
}

void HttpService::RegisterStaticServer(const std::string& prefix, const std::string& directory) {
  // No route at all rather than one that answers from the wrong place.
  if (Error err = http::CheckStaticRoot(directory)) {
    log_->Error("unable to register static server {}: {}", prefix, Quote(err.Text()));
    return;
  }
  log_->Info("Register internal static server: {}", prefix);
  root_.PathPrefix(prefix, http::StaticFiles(prefix, directory));
}

// Start tries the entries in the order they were added and the first matching prefix wins, so a
// longer prefix must come before a shorter one: after "/api", an entry for "/api/files" is never
// reached.
void HttpService::SetBodyLimit(const std::string& path_prefix, std::uint64_t limit) {
  body_limits_.emplace_back(path_prefix, limit);
}

Error HttpService::Start() {
  const toolkit::Config section = core_.Config("http").value_or(toolkit::Config());
  toolkit::net::HttpServerOptions opt;
  std::string address;
  if (internal_) {
    opt.port = static_cast<std::uint16_t>(section.GetInt("internal.port"));
    // Loopback only; "localhost" means the IPv4 loopback, as clients expect.
    opt.host = "127.0.0.1";
    address = "localhost:" + std::to_string(opt.port);
    log_->Info("HTTP(Internal<{}>) server is starting...", address);
  } else {
    opt.port = static_cast<std::uint16_t>(section.GetInt("public.port"));
    opt.tls_cert = section.GetString("public.tlsCert");
    opt.tls_key = section.GetString("public.tlsKey");
    address = ":" + std::to_string(opt.port);
    log_->Info("HTTP(Public<{}>) server is starting...", address);
  }
  opt.log = log_;
  // The callback owns this copy, so limits set after this point have no effect on the server.
  auto limits = body_limits_;
  const std::uint64_t default_limit = opt.body_limit;
  opt.body_limit_for = [limits, default_limit](const http::Request& head) {
    for (const auto& [prefix, limit] : limits) {
      // Searching from position 0 only makes this a plain starts-with test. It ignores segment
      // borders: the prefix "/api/up" also covers "/api/upload".
      if (head.path.rfind(prefix, 0) == 0) return limit;
    }
    return default_limit;
  };

  root_.Use(RequestLogger(log_, log_req_));
  root_.Use(CoreAttachment(core_));

  // The server object is kept even when starting fails, so Stop, Port and the destructor still act
  // on it.
  server_ = std::make_unique<toolkit::net::HttpServer>(runtime_, opt, root_.AsResolver());
  Error err = server_->Start();
  if (err) {
    if (internal_) {
      log_->Error("failed to start internal server: {}", Quote(err.Text()));
    } else {
      log_->Error("failed to start external server: {} with cert: {} and key {}", Quote(err.Text()),
                  Quote(opt.tls_cert), Quote(opt.tls_key));
    }
  }
  return err;
}

void HttpService::Stop() {
  if (server_) server_->Stop();
}

std::uint16_t HttpService::Port() const { return server_ ? server_->Port() : 0; }

// The declared length takes precedence over the bytes held, and a header that does not parse
// leaves the real size in place. A length of 4096 is still traced, while 4097 yields only the
// note.
std::string BodyTrace(const http::Request& req) {
  const std::string declared = req.headers.Get("Content-Length");
  std::uint64_t length = req.body.size();
  if (!declared.empty()) {
    try {
      length = std::stoull(declared);
    } catch (...) {
    }
  }
  if (length > kTraceLimit) return fmt::format("body size[{}] exceeds limit[{}] for logging", length, kTraceLimit);
  return toolkit::Redact(std::string_view(req.body));
}

http::Middleware RequestLogger(std::shared_ptr<toolkit::Logger> log, bool log_body) {
  return [log, log_body](http::Handler next) {
    return [log, log_body, next](http::Request& req, http::Response& resp) {
      const auto start = std::chrono::steady_clock::now();
      // Built before the handler runs, so both log lines show the same path even if a handler
      // rewrites the request.
      std::string path = req.path;
      if (!req.query.empty()) path += "?" + req.query;
      log->Info("request started method[{}] path[{}] remoteaddr[{}]", req.method, path, req.remote_addr);
      if (log_body) {
        const std::string payload = BodyTrace(req);
        if (req.headers.All().empty()) {
          log->Info("request trace: payload: {}", payload);
        } else {
          nlohmann::json headers = nlohmann::json::object();
          // The first push_back turns the new null entry into an array, so a header sent twice
          // keeps both values.
          for (const auto& [k, v] : req.headers.All()) headers[k].push_back(v);
          log->Info("request trace: headers: {} payload: {}", toolkit::RedactValue(headers), payload);
        }
      }
      next(req, resp);
      log->Info("request completed method[{}] path[{}] remoteaddr[{}] duration[{}]", req.method, path, req.remote_addr,
                FormatDuration(std::chrono::steady_clock::now() - start));
    };
  };
}

http::Middleware CoreAttachment(Core& core) {
  return [&core](http::Handler next) {
    return [&core, next](http::Request& req, http::Response& resp) {
      // Stored as a pointer, so readers must cast to Core*, and the core must outlive the server's
      // requests.
      req.values["core"] = &core;
      next(req, resp);
    };
  };
}

http::Middleware UserIdentification(std::shared_ptr<UserSource> users, std::shared_ptr<toolkit::Logger> log) {
  return [users, log](http::Handler next) {
    return [users, log, next](http::Request& req, http::Response& resp) {
      const std::string id = req.headers.Get("X-UserId");
      log->Debug("X-UserId: {}", id);
      User user;
      if (id.empty()) {
        log->Debug("Unauthorized request");
      } else if (users) {
        if (auto found = users->GetUserById(id)) user = std::move(found).Value();
      }
      // Set on every path: a missing id, a failed lookup or a null user source leaves a default
      // User. Handlers must therefore test for an empty unique_id, not for the presence of "user".
      req.values["user"] = std::move(user);
      next(req, resp);
    };
  };
}

}  // namespace tavri::framework
