#include "toolkit/net/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <ctime>
#include <deque>
#include <mutex>

#include "toolkit/websocket/conn.hpp"

namespace tavri::toolkit::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

std::string endpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// "2006/01/02 15:04:05 ", the prefix of the server's own diagnostics.
std::string logDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Our reason phrases (Beast's differ for a few codes, e.g. 413).
template <class Message>
void setReason(Message& res, int status) {
  if (auto text = http::StatusText(status); !text.empty()) res.reason(std::string(text));
}

template <class Stream>
class WsConnImpl : public websocket::Conn, public std::enable_shared_from_this<WsConnImpl<Stream>> {
 public:
  WsConnImpl(Stream&& stream, std::string remote, const HttpServerOptions& opt)
      : ws_(std::move(stream)),
        read_deadline_(ws_.get_executor()),
        write_deadline_(ws_.get_executor()),
        ping_timer_(ws_.get_executor()),
        remote_(std::move(remote)),
        queue_limit_(opt.ws_queue_limit),
        write_timeout_(opt.write_timeout),
        log_(opt.log) {
    ws_.read_message_max(opt.ws_read_limit);
    ws_.set_option(ws::stream_base::timeout{std::chrono::seconds(30), ws::stream_base::none(), false});
  }

  ws::stream<Stream>& Ws() { return ws_; }

  void Start(Handlers handlers) override {
    handlers_ = std::move(handlers);
    asio::co_spawn(ws_.get_executor(), readLoop(this->shared_from_this()), asio::detached);
  }

  bool Send(std::shared_ptr<const std::string> bytes, websocket::Frame frame) override {
    return enqueue(Item{Item::kData, std::move(bytes), frame, std::nullopt});
  }

  void Ping(std::string payload) override {
    enqueue(Item{Item::kPing, std::make_shared<const std::string>(std::move(payload)), websocket::Frame::kBinary,
                 std::nullopt});
  }

  void Close(std::optional<std::uint16_t> code) override {
    enqueue(Item{Item::kClose, nullptr, websocket::Frame::kBinary, code});
  }

  void SetReadDeadline(std::optional<std::chrono::steady_clock::duration> from_now) override {
    asio::dispatch(ws_.get_executor(), [self = this->shared_from_this(), from_now] {
      if (!from_now) {
        self->read_deadline_.cancel();
        return;
      }
      self->read_deadline_.expires_after(*from_now);
      self->read_deadline_.async_wait([weak = std::weak_ptr(self)](boost::system::error_code ec) {
        auto s = weak.lock();
        if (ec || !s) return;
        s->timed_out_ = true;
        s->closeTransport();
      });
    });
  }

  void SetPingInterval(std::optional<std::chrono::steady_clock::duration> every) override {
    asio::dispatch(ws_.get_executor(), [self = this->shared_from_this(), every] {
      self->ping_every_ = every;
      self->ping_timer_.cancel();
      if (every) self->armPing();
    });
  }

  std::string RemoteAddr() const override { return remote_; }

 private:
  void armPing() {
    ping_timer_.expires_after(*ping_every_);
    ping_timer_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
      auto s = weak.lock();
      if (ec || !s || !s->ping_every_) return;
      s->Ping("");
      s->armPing();
    });
  }

  struct Item {
    enum Kind { kData, kPing, kClose } kind;
    std::shared_ptr<const std::string> bytes;
    websocket::Frame frame;
    std::optional<std::uint16_t> code;
  };

  bool enqueue(Item item) {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    if (item.kind == Item::kData && queue_.size() >= queue_limit_) {
      // A reader this far behind would hold everyone's memory: drop it.
      closing_ = true;
      queue_.clear();
      if (log_) log_->Warn("websocket client {} cannot keep up ({} frames queued), closing", remote_, queue_limit_);
      asio::dispatch(ws_.get_executor(), [self = this->shared_from_this()] { self->closeTransport(); });
      return false;
    }
    if (item.kind == Item::kClose) closing_ = true;
    queue_.push_back(std::move(item));
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(ws_.get_executor(), writeLoop(this->shared_from_this()), asio::detached);
    }
    return true;
  }

  void closeTransport() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

  static awaitable<void> writeLoop(std::shared_ptr<WsConnImpl> self) {
    for (;;) {
      Item item;
      {
        std::lock_guard lock(self->mu_);
        if (self->queue_.empty()) {
          self->writing_ = false;
          co_return;
        }
        item = std::move(self->queue_.front());
        self->queue_.pop_front();
      }
      // A write that does not finish in time means the peer stopped reading.
      self->write_deadline_.expires_after(self->write_timeout_);
      self->write_deadline_.async_wait([weak = std::weak_ptr(self)](boost::system::error_code ec) {
        if (auto s = weak.lock(); s && !ec) s->closeTransport();
      });
      boost::system::error_code ec;
      switch (item.kind) {
        case Item::kData: {
          self->ws_.binary(item.frame == websocket::Frame::kBinary);
          auto [e, n] = co_await self->ws_.async_write(asio::buffer(*item.bytes), kNoThrow);
          ec = e;
          break;
        }
        case Item::kPing: {
          ws::ping_data data;
          data.assign(item.bytes->data(), std::min(item.bytes->size(), data.max_size()));
          auto [e] = co_await self->ws_.async_ping(data, kNoThrow);
          ec = e;
          break;
        }
        case Item::kClose: {
          ws::close_reason reason;
          if (item.code) reason.code = *item.code;
          auto [e] = co_await self->ws_.async_close(reason, kNoThrow);
          ec = e;
          break;
        }
      }
      self->write_deadline_.cancel();
      if (ec) {
        {
          std::lock_guard lock(self->mu_);
          self->closing_ = true;
          self->queue_.clear();
          self->writing_ = false;
        }
        self->closeTransport();
        co_return;
      }
    }
  }

  static awaitable<void> readLoop(std::shared_ptr<WsConnImpl> self) {
    std::weak_ptr<WsConnImpl> weak = self;
    self->ws_.control_callback([weak](ws::frame_type kind, beast::string_view payload) {
      auto s = weak.lock();
      if (!s) return;
      if (kind == ws::frame_type::ping && s->handlers_.on_ping) s->handlers_.on_ping(std::string(payload));
      if (kind == ws::frame_type::pong && s->handlers_.on_pong) s->handlers_.on_pong(std::string(payload));
    });
    Error why;
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws_.async_read(buffer, kNoThrow);
      if (ec) {
        if (self->timed_out_) {
          why = websocket::ErrReadTimeout;
        } else if (ec == ws::error::closed) {
          const auto& reason = self->ws_.reason();
          why = Errorf("websocket: close {}", static_cast<int>(reason.code));
        } else {
          why = Error::New(ec.message());
        }
        break;
      }
      if (self->handlers_.on_message) {
        self->handlers_.on_message(self->ws_.got_text() ? websocket::Frame::kText : websocket::Frame::kBinary,
                                   beast::buffers_to_string(buffer.data()));
      }
    }
    {
      std::lock_guard lock(self->mu_);
      self->closing_ = true;
      self->queue_.clear();
    }
    self->read_deadline_.cancel();
    self->ping_every_.reset();
    self->ping_timer_.cancel();
    self->closeTransport();
    self->ws_.control_callback();
    if (self->handlers_.on_end) self->handlers_.on_end(why);
    self->handlers_ = Handlers{};  // drop captured owners so cycles cannot keep us alive
  }

  ws::stream<Stream> ws_;
  asio::steady_timer read_deadline_;
  asio::steady_timer write_deadline_;
  asio::steady_timer ping_timer_;
  std::optional<std::chrono::steady_clock::duration> ping_every_;
  std::string remote_;
  std::size_t queue_limit_;
  std::chrono::seconds write_timeout_;
  std::shared_ptr<Logger> log_;
  Handlers handlers_;
  bool timed_out_ = false;

  std::mutex mu_;
  std::deque<Item> queue_;
  bool writing_ = false;
  bool closing_ = false;
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(Runtime& r, HttpServerOptions o, http::Handler h)
      : rt(r), opt(std::move(o)), handler(std::move(h)), acceptor(asio::make_strand(r.Io())) {}

  Runtime& rt;
  HttpServerOptions opt;
  http::Handler handler;
  tcp::acceptor acceptor;
  std::optional<asio::ssl::context> tls;
  std::uint16_t port = 0;

  void info(const std::string& line) const {
    if (opt.log) opt.log->Info("{}{}", logDate(), line);
  }

  static awaitable<void> acceptLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor.async_accept(asio::make_strand(self->rt.Io()), kNoThrow);
      if (ec) {
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
        self->info("http: Accept error: " + ec.message());
        continue;
      }
      boost::system::error_code ep_ec;
      // Small answers and event frames go out at once instead of waiting for
      // the peer's delayed acknowledgement of the previous segment.
      socket.set_option(tcp::no_delay(true), ep_ec);
      std::string remote = endpointText(socket.remote_endpoint(ep_ec));
      auto ex = socket.get_executor();
      if (self->tls) {
        asio::co_spawn(ex, runTls(self, std::move(socket), std::move(remote)), asio::detached);
      } else {
        asio::co_spawn(ex, session(self, PlainStream(std::move(socket)), std::move(remote), false), asio::detached);
      }
    }
  }

  static awaitable<void> runTls(std::shared_ptr<Impl> self, tcp::socket socket, std::string remote) {
    TlsStream stream(PlainStream(std::move(socket)), *self->tls);
    beast::get_lowest_layer(stream).expires_after(self->opt.header_timeout);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
    if (ec) {
      self->info("http: TLS handshake error from " + remote + ": " + ec.message());
      co_return;
    }
    co_await session(self, std::move(stream), std::move(remote), true);
  }

  template <class Stream>
  static awaitable<void> writeSimple(Stream& stream, unsigned status, std::string body) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
    res.reason(std::string(http::StatusText(int(status))));
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::connection, "close");
    res.body() = std::move(body);
    res.prepare_payload();
    co_await bhttp::async_write(stream, res, kNoThrow);
  }

  // Writes an answer with the handler's headers; a HEAD request gets the
  // header with the body's length and no body.
  template <class Stream, class Body>
  static awaitable<boost::system::error_code> writeResponse(Stream& stream, bhttp::response<Body>& res,
                                                            const http::Response& resp, bool keep_alive,
                                                            bool head_only) {
    setReason(res, resp.status);
    for (const auto& [k, v] : resp.headers.All()) res.insert(k, v);
    res.set(bhttp::field::date, httpDate());
    res.keep_alive(keep_alive);
    res.content_length(res.body().size());
    if (head_only) {
      bhttp::response_serializer<Body> sr{res};
      sr.split(true);
      auto [ec, n] = co_await bhttp::async_write_header(stream, sr, kNoThrow);
      co_return ec;
    }
    auto [ec, n] = co_await bhttp::async_write(stream, res, kNoThrow);
    co_return ec;
  }

  // Runs the handler on the worker pool; a fault becomes a 500 answer.
  void runHandler(http::Request& req, http::Response& resp) const {
    try {
      handler(req, resp);
    } catch (const std::exception& e) {
      if (opt.log) opt.log->Error("http: panic serving {}: {}", req.remote_addr, e.what());
      resp = http::Response{};
      resp.Write(500, "");
    } catch (...) {
      if (opt.log) opt.log->Error("http: panic serving {}", req.remote_addr);
      resp = http::Response{};
      resp.Write(500, "");
    }
  }

  template <class Stream>
  static awaitable<void> session(std::shared_ptr<Impl> self, Stream stream, std::string remote, bool tls) {
    const HttpServerOptions& opt = self->opt;
    beast::flat_buffer buffer;
    bool first = true;
    for (;;) {
      auto parser = std::make_unique<bhttp::request_parser<bhttp::string_body>>();
      parser->header_limit(static_cast<std::uint32_t>(opt.header_limit));
      beast::get_lowest_layer(stream).expires_after(first ? opt.header_timeout : opt.idle_timeout);
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, *parser, kNoThrow);
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          co_await writeSimple(stream, 431, "431 Request Header Fields Too Large");
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() && ec != bhttp::error::end_of_stream &&
                   ec != bhttp::error::partial_message) {
          co_await writeSimple(stream, 400, "400 Bad Request");
        }
        break;
      }
      first = false;
      const auto& head = parser->get();

      http::Request req;
      req.method = std::string(head.method_string());
      req.target = std::string(head.target());
      req.remote_addr = remote;
      req.tls = tls;
      for (const auto& field : head) req.headers.Add(std::string(field.name_string()), std::string(field.value()));
      const std::size_t q = req.target.find('?');
      auto path = http::PathUnescape(req.target.substr(0, q));
      if (!path || path->empty() || (*path)[0] != '/') {
        co_await writeSimple(stream, 400, "400 Bad Request");
        break;
      }
      req.path = std::move(*path);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);

      const std::uint64_t limit = opt.body_limit_for ? opt.body_limit_for(req) : opt.body_limit;
      if (auto len = parser->content_length(); len && *len > limit) {
        co_await writeSimple(stream, 413, "413 Request Entity Too Large");
        break;
      }
      parser->body_limit(limit);
      if (http::EqualFold(req.headers.Get("Expect"), "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
        co_await bhttp::async_write(stream, cont, kNoThrow);
      }
      beast::get_lowest_layer(stream).expires_after(opt.body_timeout);
      auto [body_ec, body_n] = co_await bhttp::async_read(stream, buffer, *parser, kNoThrow);
      if (body_ec) {
        if (body_ec == bhttp::error::body_limit) co_await writeSimple(stream, 413, "413 Request Entity Too Large");
        break;
      }
      req.body = std::move(parser->get().body());
      beast::get_lowest_layer(stream).expires_never();

      http::Response resp;
      co_await asio::co_spawn(
          self->rt.Workers(),
          [&]() -> awaitable<void> {
            self->runHandler(req, resp);
            co_return;
          },
          asio::use_awaitable);

      if (resp.upgrade && ws::is_upgrade(parser->get())) {
        auto conn = std::make_shared<WsConnImpl<Stream>>(std::move(stream), remote, opt);
        beast::get_lowest_layer(conn->Ws()).expires_never();
        auto [ws_ec] = co_await conn->Ws().async_accept(parser->get(), kNoThrow);
        if (ws_ec) {
          self->info("http: websocket handshake error from " + remote + ": " + ws_ec.message());
          co_return;
        }
        resp.upgrade(conn);
        co_return;
      }

      const bool keep_alive = parser->get().keep_alive();
      const bool head_only = req.method == "HEAD";
      boost::system::error_code write_ec;
      beast::get_lowest_layer(stream).expires_after(opt.write_timeout);
      if (!resp.file_path.empty()) {
        bhttp::response<bhttp::file_body> res{static_cast<bhttp::status>(resp.status), 11};
        beast::error_code open_ec;
        res.body().open(resp.file_path.c_str(), beast::file_mode::scan, open_ec);
        if (open_ec) {
          co_await writeSimple(stream, 500, "500 Internal Server Error");
          break;
        }
        write_ec = co_await writeResponse(stream, res, resp, keep_alive, head_only);
      } else {
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(resp.status), 11};
        res.body() = std::move(resp.body);
        write_ec = co_await writeResponse(stream, res, resp, keep_alive, head_only);
      }
      if (write_ec || !keep_alive) break;
    }
    // Orderly end of the connection.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      co_await stream.async_shutdown(kNoThrow);
    }
    boost::system::error_code ec;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
  }
};

HttpServer::HttpServer(Runtime& runtime, HttpServerOptions options, http::Handler handler)
    : impl_(std::make_shared<Impl>(runtime, std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() { Stop(); }

Error HttpServer::Start() {
  Impl& s = *impl_;
  if (!s.opt.tls_cert.empty() || !s.opt.tls_key.empty()) {
    s.tls.emplace(asio::ssl::context::tls_server);
    s.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    s.tls->use_certificate_chain_file(s.opt.tls_cert, ec);
    if (ec) return Errorf("open {}: {}", s.opt.tls_cert, ec.message());
    s.tls->use_private_key_file(s.opt.tls_key, asio::ssl::context::pem, ec);
    if (ec) return Errorf("open {}: {}", s.opt.tls_key, ec.message());
  }
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (s.opt.host.empty()) {
    ep = tcp::endpoint(tcp::v6(), s.opt.port);
  } else {
    tcp::resolver resolver(s.rt.Io());
    auto results = resolver.resolve(s.opt.host, std::to_string(s.opt.port), tcp::resolver::passive, ec);
    if (ec || results.empty()) return Errorf("listen tcp {}:{}: {}", s.opt.host, s.opt.port, ec.message());
    ep = results.begin()->endpoint();
  }
  s.acceptor.open(ep.protocol(), ec);
  if (ec && s.opt.host.empty()) {  // no IPv6 on this host: all IPv4 interfaces
    ep = tcp::endpoint(tcp::v4(), s.opt.port);
    ec.clear();
    s.acceptor.open(ep.protocol(), ec);
  }
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && ep.protocol() == tcp::v6()) s.acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) s.acceptor.bind(ep, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
    return Errorf("listen tcp {}:{}: {}", s.opt.host, s.opt.port, ec.message());
  }
  s.port = s.acceptor.local_endpoint().port();
  asio::co_spawn(s.acceptor.get_executor(), Impl::acceptLoop(impl_), asio::detached);
  return {};
}

std::uint16_t HttpServer::Port() const { return impl_->port; }

void HttpServer::Stop() {
  auto impl = impl_;
  asio::dispatch(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
}

}  // namespace tavri::toolkit::net
