/*
 * Keeps one outgoing WebSocket connection up by looping: dial, serve until the connection ends,
 * pause, dial again. The loop is a coroutine on its own strand that holds a reference to Impl, so
 * it can outlive the Client object. `mu` guards what other threads share with it: `conn`, `done`
 * and `started`. Stop sets `done`, closes the current connection and cancels `wake`; the loop then
 * fulfils `ended_promise`, which Wait watches.
 */
#include "toolkit/websocket/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <mutex>

#include "toolkit/duration.hpp"
#include "toolkit/websocket/stream_conn.hpp"

namespace tavri::toolkit::websocket {
namespace {

namespace asio = boost::asio;
// Errors come back as values: a cancelled wait is the ordinary wake-up here and must not throw out
// of the loop.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct Endpoint {
  std::string host, port, target;
};

// ws://host[:port][/path]; IPv6 hosts in brackets.
std::optional<Endpoint> parseURL(const std::string& url) {
  constexpr std::string_view kScheme = "ws://";
  if (url.rfind(kScheme, 0) != 0) return std::nullopt;
  std::string rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  Endpoint e;
  e.target = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string authority = rest.substr(0, slash);
  e.port = "80";
  // "[::1]:8080" gives host "::1" and port "8080"; the brackets keep the address's own colons
  // apart from the port's.
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    e.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      e.port = authority.substr(close + 2);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    e.host = authority.substr(0, colon);
    if (colon != std::string::npos) e.port = authority.substr(colon + 1);
  }
  if (e.host.empty() || e.port.empty()) return std::nullopt;
  return e;
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Impl> {
  Impl(net::Runtime& r, std::string u, Handlers h, std::shared_ptr<Logger> l, ClientOptions o)
      : rt(r),
        url(std::move(u)),
        handlers(std::move(h)),
        log(std::move(l)),
        opt(std::move(o)),
        strand(asio::make_strand(r.Io())),
        wake(strand),
        ended(ended_promise.get_future().share()) {}

  net::Runtime& rt;
  const std::string url;
  Handlers handlers;
  std::shared_ptr<Logger> log;
  ClientOptions opt;
  // Declared ahead of `wake`, which is built from it.
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer wake;  // the loop's waits; cancelled to wake it
  bool conn_ended = false;  // strand only

  mutable std::mutex mu;
  std::shared_ptr<Conn> conn;
  bool done = false;
  bool started = false;

  // Has to precede `ended`, whose initialiser takes the future from it. Fulfilled once, as
  // `started` lets a single loop run.
  std::promise<void> ended_promise;
  std::shared_future<void> ended;

  bool isDone() {
    std::lock_guard lock(mu);
    return done;
  }

  static asio::awaitable<void> loop(std::shared_ptr<Impl> self) {
    // Parsed once, since `url` is const; a malformed one logs its error each round until Stop.
    const auto endpoint = parseURL(self->url);
    while (!self->isDone()) {
      self->log->Info("websocket client is connecting to: {}", self->url);
      std::pair<Error, std::shared_ptr<Conn>> dialed;
      if (!endpoint) {
        dialed.first = Errorf("malformed ws URL {}", self->url);
      } else {
        dialed = co_await Dial(endpoint->host, endpoint->port, endpoint->target, self->opt.handshake, self->opt.conn,
                               self->rt);
      }
      if (dialed.first) {
        self->log->Error("websocket failed to connect: {}", dialed.first);
      } else if (!co_await self->serve(std::move(dialed.second))) {
        break;
      }
      if (self->isDone()) break;
      self->log->Info("retry websocket connect after {}", FormatDuration(self->opt.retry_every));
      self->wake.expires_after(self->opt.retry_every);
      // Stop cannot slip in between the check above and this wait: its cancel is posted to the
      // strand, so it runs only once the coroutine has suspended, with the wait already pending.
      co_await self->wake.async_wait(kNoThrow);
    }
    self->log->Info("websocket connection terminated");
    self->ended_promise.set_value();
  }

  // Runs one connection until it ends; false when the client was stopped
  // before it could take the connection over.
  asio::awaitable<bool> serve(std::shared_ptr<Conn> c) {
    {
      std::lock_guard lock(mu);
      // `done` is tested and `conn` set under one lock, so a Stop during the dial is seen here,
      // while a later one finds the connection and closes it itself.
      if (done) {
        c->Close(1000);
        co_return false;
      }
      conn = c;
    }
    log->Info("websocket client is connected to: {}", url);
    conn_ended = false;
    // The connection stores these handlers, so a strong reference to it from one of them would
    // form a cycle.
    std::weak_ptr<Conn> weak = c;
    std::weak_ptr<Impl> weak_self = shared_from_this();
    Conn::Handlers h;
    h.intercept = [this, weak_self](Frame f, const std::string& bytes) {
      auto self = weak_self.lock();
      if (!self) return true;
      // Frames may carry secrets: their size only.
      if (log->Enabled(Level::Trace)) log->Trace("wss incoming message: {} bytes", bytes.size());
      return handlers.intercept && handlers.intercept(f, bytes);
    };
    h.on_message = handlers.on_message;
    // Until the first pong there is no read deadline; each pong moves it on.
    h.on_pong = [weak, wait = opt.pong_wait](const std::string&) {
      if (auto live = weak.lock()) live->SetReadDeadline(wait);
    };
    h.on_end = [weak_self](const Error& why) {
      auto self = weak_self.lock();
      if (!self) return;
      // on_end runs on the connection's strand, while `conn_ended` and `wake` belong to the
      // loop's.
      asio::post(self->strand, [self, why] {
        if (!self->isDone()) self->log->Error("failed to read message from ws client, err: {}", why);
        self->conn_ended = true;
        self->wake.cancel();
      });
    };
    c->Start(std::move(h));
    c->SetPingInterval(opt.ping_every);
    // The timer is not meant to expire. Stop's cancel wakes it too, hence the loop: only on_end
    // lets serve return, so a stopped client still waits for its connection to end.
    while (!conn_ended) {
      wake.expires_at(std::chrono::steady_clock::time_point::max());
      co_await wake.async_wait(kNoThrow);
    }
    {
      std::lock_guard lock(mu);
      if (conn == c) conn.reset();
    }
    co_return true;
  }
};

Client::Client(net::Runtime& runtime, std::string url, Handlers handlers, std::shared_ptr<Logger> log,
               ClientOptions options)
    : impl_(std::make_shared<Impl>(runtime, std::move(url), std::move(handlers), std::move(log), std::move(options))) {}

// Does not wait for the loop: handlers may still run afterwards, so call Stop and Wait first when
// they use objects that go away.
Client::~Client() { Stop(); }

Error Client::Start() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->done) return ErrConnectionTerminated;
    if (impl_->started) return ErrAlreadyStarted;
    impl_->started = true;
  }
  asio::co_spawn(impl_->strand, Impl::loop(impl_), asio::detached);
  return {};
}

// Returns before the connection has finished closing. A Stop ahead of Start is remembered in
// `done` and makes Start fail.
void Client::Stop() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->done) return;
    impl_->done = true;
    c = impl_->conn;
  }
  if (c) {
    impl_->log->Info("websocket client is disconnecting from {}", impl_->url);
    c->Close(1000);
  }
  asio::post(impl_->strand, [impl = impl_] { impl->wake.cancel(); });
  impl_->log->Info("websocket client is disconnected from {}", impl_->url);
}

bool Client::Wait(Duration limit) {
  {
    std::lock_guard lock(impl_->mu);
    // Without a loop nobody would fulfil the promise.
    if (!impl_->started) return true;
  }
  // Called from on_message this runs into the limit: the read loop waits for that handler before
  // it can report its end.
  return impl_->ended.wait_for(limit) == std::future_status::ready;
}

Error Client::Send(std::string bytes, Frame frame) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(impl_->mu);
    c = impl_->conn;
  }
  if (!c) return ErrNoConnection;
  // False also covers an overflowing queue, which closes the connection too.
  if (!c->Send(std::make_shared<const std::string>(std::move(bytes)), frame)) {
    return Errorf("websocket to {} is closing", impl_->url);
  }
  return {};
}

bool Client::Connected() const {
  std::lock_guard lock(impl_->mu);
  // Stays true while a close is under way, until the loop has seen on_end; false while dialing or
  // pausing.
  return impl_->conn != nullptr;
}

const std::string& Client::URL() const { return impl_->url; }

}  // namespace tavri::toolkit::websocket
