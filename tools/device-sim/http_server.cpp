/*
 * Serves HTTP, plain or over TLS, and passes each request to one handler together with a function
 * that sends the answer. Listen opens the acceptor, Impl accepts connections one after another,
 * and each becomes a Session that keeps itself alive through the callbacks it has pending. A
 * session reads a request, waits for its answer, writes it, and then reads again or closes. The
 * acceptor is guarded by a mutex, while a session's state is touched on its own strand. The query
 * helpers at the end work on the raw request target.
 */
#include "http_server.hpp"

#include <fmt/format.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <charconv>
#include <mutex>
#include <optional>

namespace tavri::tools::device_sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Adoption and control bodies are small, uploaded alarm audio a few MiB; a
// larger body is refused by the parser.
constexpr std::uint64_t kBodyLimit = 16 * 1024 * 1024;
// Applies to reading a request and to writing an answer, each on its own; the wait for the
// handler's answer has no limit.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

std::string decodePercent(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size()) {
      unsigned v = 0;
      auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, v, 16);
      // from_chars also succeeds on one digit, as in "%4g", so the end position has to be checked
      // as well.
      if (ec == std::errc() && end == text.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        i += 2;
      } else {
        out.push_back('%');
      }
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// One connection over a plain or TLS stream; everything runs on its strand.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream stream, HttpServer::Handler handler, std::string remote)
      : stream_(std::move(stream)), handler_(std::move(handler)), remote_(std::move(remote)) {}

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // object. The dispatch moves the first step onto the session's strand.
  void Start() {
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->begin(); });
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void begin() {
    if constexpr (kTls) {
      lowest().expires_after(kHandshakeTimeout);
      // When the handshake fails nothing more is started, so the last reference goes and the
      // destructor closes the socket.
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->read();
                              });
    } else {
      read();
    }
  }

  void read() {
    // A Beast parser handles a single message, so each request gets a new one. buffer_ is kept,
    // since it may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    lowest().expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       self->onRead(ec);
                     });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      // The request was not fully parsed, so its version is unknown and 11 stands for HTTP/1.1.
      // The connection closes because the rest of the body is still unread.
      return write(HttpResponse{413, R"({"error":"body too large"})"}, 11, false);
    }
    // Also reached when the peer closes between requests or the idle timeout strikes.
    if (ec) return finish();
    auto request = parser_->release();
    // The answer may come much later (a scripted delay, or never).
    lowest().expires_never();
    const unsigned version = request.version();
    const bool keep_alive = request.keep_alive();
    auto self = this->shared_from_this();
    // May be called from another thread, as the write is posted to the strand. It holds self, so
    // the connection stays open while a copy exists; if the last copy is dropped without a call,
    // the session ends.
    Respond respond = [self, version, keep_alive](HttpResponse answer) {
      asio::post(self->stream_.get_executor(), [self, answer = std::move(answer), version,
                                                keep_alive]() mutable {
        self->write(std::move(answer), version, keep_alive);
      });
    };
    HttpRequest in{std::string(request.method_string()), std::string(request.target()),
                   std::move(request.body()), remote_};
    try {
      handler_(std::move(in), std::move(respond));
    } catch (const std::exception&) {
      // If the handler had already responded before it threw, that answer is still queued behind
      // this one and is then dropped, because answered_ is set.
      write(HttpResponse{500, R"({"error":"handler failed"})"}, version, false);
    }
  }

  void write(HttpResponse answer, unsigned version, bool keep_alive) {
    if (answered_) return;  // a responder called twice
    answered_ = true;
    // Shared with the completion callback because async_write needs the message to live until the
    // write is done.
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(answer.status), version);
    response->set(http::field::server, "device-sim");
    response->set(http::field::content_type, answer.content_type);
    response->body() = std::move(answer.body);
    response->keep_alive(keep_alive);
    // Sets Content-Length from the body, so it must come after the body is in place.
    response->prepare_payload();
    lowest().expires_after(kIdleTimeout);
    http::async_write(stream_, *response,
                      [self = this->shared_from_this(), response](beast::error_code ec,
                                                                  std::size_t) {
                        if (ec || !response->keep_alive()) return self->finish();
                        // Cleared once the write is complete, just before the next request is
                        // read, so answers cannot overlap on the stream.
                        self->answered_ = false;
                        self->read();
                      });
  }

  void finish() {
    // The error is ignored, since the peer may already be gone.
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
  }

  Stream stream_;
  HttpServer::Handler handler_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool answered_ = false;
};

}  // namespace

std::string PathOf(const std::string& target) {
  // Without a "?" find gives npos and the whole target is returned. Percent escapes are left as
  // they are.
  return target.substr(0, target.find('?'));
}

std::string QueryValue(const std::string& target, const std::string& key) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string_view query = std::string_view(target).substr(q + 1);
  while (!query.empty()) {
    // Pairs are split before they are decoded, so an escaped "&" or "=" stays part of its value:
    // "a=1&path=%2Fb%26c" gives "/b&c" for "path". The first matching key wins, and an absent key
    // looks the same as an empty value.
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (decodePercent(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string() : decodePercent(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string QueryText(const std::string& target) {
  const auto q = target.find('?');
  return q == std::string::npos ? std::string() : decodePercent(std::string_view(target).substr(q + 1));
}

// Held by shared_ptr, so a pending accept callback can still run after the HttpServer is gone. io
// is a plain reference and has to outlive it.
struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, Handler handler, std::shared_ptr<asio::ssl::context> tls)
      : io(io), handler(std::move(handler)), tls(std::move(tls)) {}

  void accept() {
    std::lock_guard lock(mu);
    // This is where the accept loop stops if Close ran while a connection was being handled.
    if (!acceptor || !acceptor->is_open()) return;
    // Each socket gets a strand of its own, which keeps the callbacks of one session from running
    // at the same time.
    acceptor->async_accept(asio::make_strand(io),
                           [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                             self->onAccept(ec, std::move(socket));
                           });
  }

  void onAccept(beast::error_code ec, tcp::socket socket) {
    // Close cancels the pending accept, which arrives here and ends the loop. Other errors skip
    // the connection but go on accepting.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      beast::error_code ignored;
      // Fails when the peer has already left; the remote address is then empty and the session
      // starts anyway.
      const auto peer = socket.remote_endpoint(ignored);
      const std::string remote = ignored ? std::string() : peer.address().to_string();
      if (tls) {
        using Tls = beast::ssl_stream<beast::tcp_stream>;
        std::make_shared<Session<Tls>>(Tls(beast::tcp_stream(std::move(socket)), *tls), handler,
                                       remote)
            ->Start();
      } else {
        std::make_shared<Session<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)),
                                                     handler, remote)
            ->Start();
      }
    }
    accept();
  }

  asio::io_context& io;
  const Handler handler;
  const std::shared_ptr<asio::ssl::context> tls;
  mutable std::mutex mu;  // the acceptor, closed while an accept may wait
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
};

HttpServer::HttpServer(asio::io_context& io, Handler handler,
                       std::shared_ptr<asio::ssl::context> tls)
    : impl_(std::make_shared<Impl>(io, std::move(handler), std::move(tls))) {}

HttpServer::~HttpServer() {
  Close();
}

Error HttpServer::Listen(const std::string& host, std::uint16_t port) {
  {
    std::lock_guard lock(impl_->mu);
    beast::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) return Errorf("bad host {}: {}", host, ec.message());
    const tcp::endpoint endpoint(address, port);
    // Built as a local and moved into impl_ after the last step, so a failed Listen leaves the
    // earlier state untouched.
    tcp::acceptor acceptor(impl_->io);
    acceptor.open(endpoint.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec keeps the first error. The option has
    // to be set before bind to have an effect.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Errorf("listen on {}:{}: {}", host, port, ec.message());
    // Read back from the socket because port 0 lets the system choose one.
    impl_->port = acceptor.local_endpoint().port();
    impl_->acceptor.emplace(std::move(acceptor));
  }
  // Outside the block above, since accept locks the same non-recursive mutex.
  impl_->accept();
  return {};
}

std::uint16_t HttpServer::Port() const {
  // The port is 0 until a Listen has succeeded and keeps its value after Close.
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

void HttpServer::Close() {
  // Stops new connections; sessions already running go on. A second call does no harm, so the
  // destructor can call it again.
  std::lock_guard lock(impl_->mu);
  if (impl_->acceptor) {
    beast::error_code ec;
    impl_->acceptor->close(ec);
  }
}

}  // namespace tavri::tools::device_sim
