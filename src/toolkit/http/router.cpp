#include "toolkit/http/router.hpp"

#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace tavri::toolkit::http {
namespace {

struct Compiled {
  std::regex re;
  std::vector<std::string> vars;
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
  std::string re = "^";
  std::size_t i = 0;
  while (i < tpl.size()) {
    std::size_t open = tpl.find('{', i);
    if (open == std::string::npos) {
      re += escapeLiteral(tpl.substr(i));
      break;
    }
    re += escapeLiteral(tpl.substr(i, open - i));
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
    re += "(" + nonCapturing(pattern) + ")";
    i = close + 1;
  }
  if (!prefix) re += "$";
  c.re = std::regex(re, std::regex::ECMAScript | std::regex::optimize);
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

Router::Match Router::match(Request& req, std::vector<const Router*>& chain, Handler& out, bool& blocking) const {
  Match best = Match::kNone;
  std::smatch m;
  for (const auto& r : routes_) {
    if (!std::regex_search(req.path, m, r->path.re, std::regex_constants::match_continuous))
      continue;
    switch (r->kind) {
      case Route::Kind::kPrefix:
        out = r->plain;
        chain.push_back(this);
        return Match::kMatched;
      case Route::Kind::kSubRouter: {
        std::vector<const Router*> sub_chain;
        Handler h;
        Match got = r->sub->match(req, sub_chain, h, blocking);
        if (got == Match::kMatched) {
          chain.push_back(this);
          chain.insert(chain.end(), sub_chain.begin(), sub_chain.end());
          out = std::move(h);
          return got;
        }
        if (got == Match::kMethodMismatch) best = got;
        break;
      }
      case Route::Kind::kHandler: {
        if (req.method != r->method && req.method != "OPTIONS") {
          best = Match::kMethodMismatch;
          break;
        }
        for (std::size_t i = 0; i < r->path.vars.size(); ++i)
          req.vars[r->path.vars[i]] = m[i + 1].str();
        blocking = r->runs == Runs::kOnWorkers;
        const ContextHandler* handler = &r->handler;
        out = [handler](Request& q, Response& p) {
          // Pre-flight requests are answered here and never reach the handler.
          if (q.method == "OPTIONS") {
            p.Write(200, "");
            return;
          }
          Context ctx(q, p);
          (*handler)(ctx);
        };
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
  Handler h;
  bool blocking = true;  // prefix routes (static files) read files
  switch (match(req, chain, h, blocking)) {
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
  // The outer router's middleware wraps the inner one's; within a router the
  // first added is outermost.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const auto& mws = (*it)->middlewares_;
    for (auto m = mws.rbegin(); m != mws.rend(); ++m) h = (*m)(std::move(h));
  }
  return {std::move(h), blocking};
}

}  // namespace tavri::toolkit::http
