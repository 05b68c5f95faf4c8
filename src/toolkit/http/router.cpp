#include "toolkit/http/router.hpp"

#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace tavri::toolkit::http {
namespace {

// A route's path template. Most templates are literals and {name} variables
// each ending at a "/" or at the end: those match by a plain scan. Only
// templates with a variable's own pattern fall back to a regex.
struct Compiled {
  struct Piece {
    std::string literal;  // empty for a variable
    bool var = false;
  };
  std::vector<Piece> pieces;
  std::vector<std::string> vars;
  bool prefix = false;
  std::optional<std::regex> re;

  // Fills caps with the variables' values when path matches.
  bool Match(const std::string& path, std::vector<std::string>& caps) const {
    caps.clear();
    if (re) {
      std::smatch m;
      if (!std::regex_search(path, m, *re, std::regex_constants::match_continuous)) return false;
      for (std::size_t i = 1; i < m.size(); ++i) caps.push_back(m[i].str());
      return true;
    }
    std::size_t pos = 0;
    for (const auto& piece : pieces) {
      if (!piece.var) {
        if (path.compare(pos, piece.literal.size(), piece.literal) != 0) return false;
        pos += piece.literal.size();
        continue;
      }
      std::size_t end = path.find('/', pos);
      if (end == std::string::npos) end = path.size();
      if (end == pos) return false;
      caps.push_back(path.substr(pos, end - pos));
      pos = end;
    }
    return prefix || pos == path.size();
  }
};

// A variable's own regex may hold groups; they must not shift the numbering
// of the variables, so they become non-capturing.
std::string nonCapturing(const std::string& re) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < re.size(); ++i) {
    char c = re[i];
    if (c == '\\' && i + 1 < re.size()) {
      out += c;
      out += re[++i];
      continue;
    }
    if (c == '[') in_class = true;
    if (c == ']') in_class = false;
    if (c == '(' && !in_class && (i + 1 >= re.size() || re[i + 1] != '?')) {
      out += "(?:";
      continue;
    }
    out += c;
  }
  return out;
}

std::string escapeLiteral(const std::string& s) {
  static const std::string kSpecial = R"(\^$.|?*+()[]{}/)";
  std::string out;
  for (char c : s) {
    if (kSpecial.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// "/v1/devices/{deviceID}/x/{n:[0-9]+}" → ^/v1/devices/([^/]+)/x/([0-9]+)$
Compiled compile(const std::string& tpl, bool prefix) {
  Compiled c;
  c.prefix = prefix;
  bool plain = true;  // every variable is a default one followed by "/" or the end
  std::string re = "^";
  std::size_t i = 0;
  while (i < tpl.size()) {
    std::size_t open = tpl.find('{', i);
    if (open == std::string::npos) {
      re += escapeLiteral(tpl.substr(i));
      if (i < tpl.size()) c.pieces.push_back({tpl.substr(i), false});
      break;
    }
    re += escapeLiteral(tpl.substr(i, open - i));
    if (open > i) c.pieces.push_back({tpl.substr(i, open - i), false});
    int depth = 0;
    std::size_t close = open;
    for (; close < tpl.size(); ++close) {
      if (tpl[close] == '{') ++depth;
      if (tpl[close] == '}' && --depth == 0) break;
    }
    if (close >= tpl.size()) throw std::invalid_argument("unbalanced braces in route " + tpl);
    std::string inner = tpl.substr(open + 1, close - open - 1);
    std::size_t colon = inner.find(':');
    std::string name = inner.substr(0, colon);
    std::string pattern = colon == std::string::npos ? "[^/]+" : inner.substr(colon + 1);
    if (name.empty() || pattern.empty())
      throw std::invalid_argument("bad variable in route " + tpl);
    c.vars.push_back(name);
    c.pieces.push_back({"", true});
    re += "(" + nonCapturing(pattern) + ")";
    i = close + 1;
    if (colon != std::string::npos || (i < tpl.size() && tpl[i] != '/')) plain = false;
  }
  if (!prefix) re += "$";
  if (!plain) c.re = std::regex(re, std::regex::ECMAScript | std::regex::optimize);
  return c;
}

class StderrSink : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  std::mutex mu_;
};

}  // namespace

struct Router::Route {
  enum class Kind { kHandler, kSubRouter, kPrefix } kind;
  Compiled path;
  std::string method;  // kHandler only
  ContextHandler handler;
  Runs runs = Runs::kOnWorkers;
  Handler plain;                // kPrefix
  std::unique_ptr<Router> sub;  // kSubRouter
  // The handler inside its routers' middleware, built at its first request:
  // the routers are complete by then and never change while serving.
  mutable std::once_flag wrap_once;
  mutable Handler wrapped;
};

std::shared_ptr<Logger> StandardLogger() {
  static const std::shared_ptr<Logger> log = std::make_shared<Logger>(
      "", Level::Info, std::vector<std::shared_ptr<Sink>>{std::make_shared<StderrSink>()});
  return log;
}

Router::Router(std::string base, std::shared_ptr<Logger> log)
    : log_(log ? std::move(log) : StandardLogger()), prefix_(std::move(base)) {
  // One line per whitelisted origin would follow; routers here have none.
  log_->Info("origin whitelist:");
}

Router::Router(Child, std::string prefix, std::shared_ptr<Logger> log)
    : log_(std::move(log)), prefix_(std::move(prefix)) {}

Router::~Router() = default;

Router& Router::Handle(const std::string& method, const std::string& pattern, ContextHandler h, Runs runs) {
  auto r = std::make_unique<Route>();
  r->kind = Route::Kind::kHandler;
  r->runs = runs;
  r->path = compile(prefix_ + pattern, false);
  r->method = method;
  r->handler = std::move(h);
  routes_.push_back(std::move(r));
  return *this;
}

Router& Router::SubRouter(const std::string& prefix) {
  log_->Debug("creating sub-router {}", prefix);
  auto r = std::make_unique<Route>();
  r->kind = Route::Kind::kSubRouter;
  r->path = compile(prefix_ + prefix, true);
  r->sub.reset(new Router(Child{}, prefix_ + prefix, log_));
  Router& child = *r->sub;
  routes_.push_back(std::move(r));
  log_->Debug("sub-router {}, origin whitelist inherit from parent: ", prefix);
  return child;
}

void Router::PathPrefix(const std::string& prefix, Handler h) {
  auto r = std::make_unique<Route>();
  r->kind = Route::Kind::kPrefix;
  r->path = compile(prefix_ + prefix, true);
  r->plain = std::move(h);
  routes_.push_back(std::move(r));
}

Router::Match Router::match(Request& req, std::vector<const Router*>& chain, const Route*& out) const {
  Match best = Match::kNone;
  std::vector<std::string> caps;
  for (const auto& r : routes_) {
    if (!r->path.Match(req.path, caps)) continue;
    switch (r->kind) {
      case Route::Kind::kPrefix:
        out = r.get();
        chain.push_back(this);
        return Match::kMatched;
      case Route::Kind::kSubRouter: {
        chain.push_back(this);
        Match got = r->sub->match(req, chain, out);
        if (got == Match::kMatched) return got;
        chain.pop_back();
        if (got == Match::kMethodMismatch) best = got;
        break;
      }
      case Route::Kind::kHandler: {
        if (req.method != r->method && req.method != "OPTIONS") {
          best = Match::kMethodMismatch;
          break;
        }
        for (std::size_t i = 0; i < r->path.vars.size(); ++i) req.vars[r->path.vars[i]] = std::move(caps[i]);
        out = r.get();
        chain.push_back(this);
        return Match::kMatched;
      }
    }
  }
  return best;
}

void Router::Serve(Request& req, Response& resp) const { Resolve(req).run(req, resp); }

Resolved Router::Resolve(Request& req) const {
  std::vector<const Router*> chain;
  const Route* route = nullptr;
  switch (match(req, chain, route)) {
    case Match::kNone:
      return {[](Request&, Response& resp) {
                resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
                resp.Write(404, "404 page not found\n");
              },
              false};
    case Match::kMethodMismatch:
      return {[](Request&, Response& resp) { resp.Write(405, ""); }, false};
    case Match::kMatched:
      break;
  }
  std::call_once(route->wrap_once, [&] {
    Handler h;
    if (route->kind == Route::Kind::kPrefix) {
      h = route->plain;
    } else {
      const ContextHandler* handler = &route->handler;
      h = [handler](Request& q, Response& p) {
        // Pre-flight requests are answered here and never reach the handler.
        if (q.method == "OPTIONS") {
          p.Write(200, "");
          return;
        }
        Context ctx(q, p);
        (*handler)(ctx);
      };
    }
    // The outer router's middleware wraps the inner one's; within a router
    // the first added is outermost.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const auto& mws = (*it)->middlewares_;
      for (auto m = mws.rbegin(); m != mws.rend(); ++m) h = (*m)(std::move(h));
    }
    route->wrapped = std::move(h);
  });
  // Prefix routes (static files) read files.
  const bool blocking = route->kind == Route::Kind::kPrefix || route->runs == Runs::kOnWorkers;
  // A pointer-sized callable: no copy of the wrapped chain per request.
  const Handler* wrapped = &route->wrapped;
  return {[wrapped](Request& q, Response& p) { (*wrapped)(q, p); }, blocking};
}

}  // namespace tavri::toolkit::http
