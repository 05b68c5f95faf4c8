#pragma once
// Method and path routing with {name} and {name:regex} variables, prefix
// sub-routers and per-router middleware. Every route also answers the
// pre-flight OPTIONS with an empty 200.
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "toolkit/http/context.hpp"
#include "toolkit/http/message.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::toolkit::http {

using ContextHandler = std::function<void(Context&)>;

// Where a route's handler runs: on the worker pool (the default: it may
// block), or inline on the I/O thread (it only reads memory and answers).
enum class Runs { kOnWorkers, kInline };

// The process's standard logger: info level, standard error, no topic.
// Routers write their own few lines to it.
std::shared_ptr<Logger> StandardLogger();

class Router {
 public:
  // A root router matching from "/" (or from `base`), logging on `log` (the
  // standard logger when null). No origin is whitelisted, so it logs an empty
  // "origin whitelist:" and adds no cross-origin header to any answer.
  explicit Router(std::string base = "", std::shared_ptr<Logger> log = nullptr);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  Router& GET(const std::string& pattern, ContextHandler h) {
    return Handle("GET", pattern, std::move(h));
  }
  Router& POST(const std::string& pattern, ContextHandler h) {
    return Handle("POST", pattern, std::move(h));
  }
  Router& PUT(const std::string& pattern, ContextHandler h) {
    return Handle("PUT", pattern, std::move(h));
  }
  Router& PATCH(const std::string& pattern, ContextHandler h) {
    return Handle("PATCH", pattern, std::move(h));
  }
  Router& DELETE(const std::string& pattern, ContextHandler h) {
    return Handle("DELETE", pattern, std::move(h));
  }
  Router& HEAD(const std::string& pattern, ContextHandler h) {
    return Handle("HEAD", pattern, std::move(h));
  }
  Router& Handle(const std::string& method, const std::string& pattern, ContextHandler h,
                 Runs runs = Runs::kOnWorkers);

  // A new child for paths under this router's prefix followed by `prefix`.
  Router& SubRouter(const std::string& prefix);
  // Appends a middleware; the first added is outermost. All middleware is
  // added before the first request is served.
  void Use(Middleware m) { middlewares_.push_back(std::move(m)); }
  // A plain handler for every method on paths starting with prefix (static files).
  void PathPrefix(const std::string& prefix, Handler h);

  // Dispatches: the matched route's handler inside its routers' middleware,
  // or 404 "404 page not found", or 405 with an empty body.
  void Serve(Request& req, Response& resp) const;
  Handler AsHandler() const {
    return [this](Request& req, Response& resp) { Serve(req, resp); };
  }
  // What Serve would run, and whether it may block. The 404 and 405 answers
  // never block.
  Resolved Resolve(Request& req) const;
  Resolver AsResolver() const {
    return [this](Request& req) { return Resolve(req); };
  }

 private:
  struct Route;
  struct Child {};
  // A sub-router: the parent's logger; it logs no whitelist of its own.
  Router(Child, std::string prefix, std::shared_ptr<Logger> log);
  enum class Match { kNone, kMethodMismatch, kMatched };
  Match match(Request& req, std::vector<const Router*>& chain, const Route*& out) const;

  std::shared_ptr<Logger> log_;
  std::string prefix_;
  std::vector<Middleware> middlewares_;
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace tavri::toolkit::http
