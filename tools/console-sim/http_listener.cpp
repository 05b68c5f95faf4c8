/*
 * Accepts TCP connections and runs a read, handle, write loop on each until the peer leaves, an
 * error occurs or the connection becomes a WebSocket. Each connection has its own strand, so its
 * steps never overlap although several threads may run the io_context. Pending operations own
 * their Session and each Session owns the Impl; the Impl keeps weak references, just enough for
 * Close() to reach open connections. The mutex covers the acceptor, the port and that list, and is
 * not recursive, so accept() and forget() must be called without it.
 */
#include "http_listener.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "sim_state.hpp"
#include "upgrade.hpp"

namespace tavri::tools::console_sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Large enough for any device list or status a test sends.
constexpr std::uint64_t kBodyLimit = 8 * 1024 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(60);

}  // namespace

// Without a '?' find() gives npos and the whole target is returned; "/ipc?x=1" gives "/ipc".
std::string PathOf(const std::string& target) {
  return target.substr(0, target.find('?'));
}

struct HttpListener::Impl : std::enable_shared_from_this<Impl> {
  class Session;

  Impl(asio::io_context& io, std::string host, Handler handler, std::string upgrade_path,
       UpgradeHandler on_upgrade)
      : io_(io),
        host_(std::move(host)),
        handler_(std::move(handler)),
        upgrade_path_(std::move(upgrade_path)),
        on_upgrade_(std::move(on_upgrade)) {}

  void accept();
  void onAccept(boost::system::error_code ec, tcp::socket socket);
  void forget(const Session* session);

  asio::io_context& io_;
  const std::string host_;
  const Handler handler_;
  const std::string upgrade_path_;
  const UpgradeHandler on_upgrade_;

  // Guards the acceptor (closed from the control API while an accept waits)
  // and the list of open connections.
  mutable std::mutex mu_;
  std::optional<tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::vector<std::weak_ptr<Session>> sessions_;
};

class HttpListener::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Impl> owner)
      : stream_(std::move(socket)), owner_(std::move(owner)) {}

  void Start() {
    // Moves the first read onto the connection's strand, since the caller runs on the acceptor's
    // side.
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

  void Close() {
    // Posted to the strand because the socket may be in use there. A pending read or write then
    // completes with an error, which leads to finish() and lets go of the last reference.
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.close();
    });
  }

 private:
  void read() {
    // A request parser handles one message, so each request gets a new one. buffer_ is kept, as it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    // Set once per round: the deadline covers reading the request and also writing its answer,
    // until the next read() renews it.
    stream_.expires_after(kIdleTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    // A closed peer, a timeout and a body over kBodyLimit all end here, without an HTTP answer.
    if (ec) return finish();
    auto request = parser_->release();
    if (!owner_->upgrade_path_.empty() && beast::websocket::is_upgrade(request) &&
        PathOf(std::string(request.target())) == owner_->upgrade_path_) {
      // The stream's own deadline would otherwise stay armed and cut the WebSocket after
      // kIdleTimeout; the new owner sets its own timeouts.
      stream_.expires_never();
      // Taken off the list before the stream is moved out, so that a later Close() leaves the
      // WebSocket alone.
      owner_->forget(this);
      owner_->on_upgrade_(
          std::make_unique<Upgrade>(Upgrade{std::move(stream_), std::move(request)}));
      return;
    }

    HttpResponse answer;
    try {
      answer = owner_->handler_(HttpRequest{std::string(request.method_string()),
                                            std::string(request.target()), request.body()});
    } catch (const std::exception& e) {
      // An exception escaping from here would leave io_context::run() and end its thread, so it
      // becomes a 500 answer.
      answer = HttpResponse{500, Json{{"error", e.what()}}.dump()};
    }
    // async_write() keeps a reference to the response, so the completion handler shares ownership
    // until the write is done.
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(answer.status), request.version());
    response->set(http::field::server, "console-sim");
    response->set(http::field::content_type, answer.content_type);
    response->body() = std::move(answer.body);
    response->keep_alive(request.keep_alive());
    response->prepare_payload();
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
                        if (ec || !response->keep_alive()) return self->finish();
                        self->read();
                      });
  }

  void finish() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
    owner_->forget(this);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Impl> owner_;
};

void HttpListener::Impl::accept() {
  std::lock_guard lock(mu_);
  if (!acceptor_ || !acceptor_->is_open()) return;
  acceptor_->async_accept(asio::make_strand(io_),
                          [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                            self->onAccept(ec, std::move(socket));
                          });
}

void HttpListener::Impl::onAccept(beast::error_code ec, tcp::socket socket) {
  // Close() cancelled this accept. Going on to accept() here could add a second accept chain
  // beside the one the next Listen() starts.
  if (ec == asio::error::operation_aborted) return;
  if (!ec) {
    auto session = std::make_shared<Session>(std::move(socket), shared_from_this());
    {
      std::lock_guard lock(mu_);
      // Accepted just before Close(): the connection goes with the port.
      if (!acceptor_ || !acceptor_->is_open()) return;
      sessions_.push_back(session);
    }
    session->Start();
  }
  accept();
}

void HttpListener::Impl::forget(const Session* session) {
  std::lock_guard lock(mu_);
  // Expired entries are swept out along with the given session; the pointer is compared and not
  // dereferenced.
  std::erase_if(sessions_, [session](const std::weak_ptr<Session>& w) {
    auto s = w.lock();
    return !s || s.get() == session;
  });
}

HttpListener::HttpListener(asio::io_context& io, std::string host, Handler handler,
                           std::string upgrade_path, UpgradeHandler on_upgrade)
    : impl_(std::make_shared<Impl>(io, std::move(host), std::move(handler), std::move(upgrade_path),
                                   std::move(on_upgrade))) {}

HttpListener::~HttpListener() {
  Close();
}

Error HttpListener::Listen(std::uint16_t port) {
  {
    std::lock_guard lock(impl_->mu_);
    if (impl_->acceptor_ && impl_->acceptor_->is_open()) return {};
    beast::error_code ec;
    // Takes a numeric address; a host name such as "localhost" is an error here.
    const auto address = asio::ip::make_address(impl_->host_, ec);
    if (ec) return Error::New("bad host " + impl_->host_ + ": " + ec.message());
    const tcp::endpoint endpoint(address, port);
    tcp::acceptor acceptor(impl_->io_);
    acceptor.open(endpoint.protocol(), ec);
    // Lets Listen() bind the same port again soon after Close(), while old connections still
    // linger in TIME_WAIT.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return Error::New(fmt::format("listen on {}:{}: {}", impl_->host_, port, ec.message()));
    }
    // Asks the socket, so a request for port 0 records the real number. Close() does not reset it,
    // which lets a caller listen on the same port again.
    impl_->port_ = acceptor.local_endpoint().port();
    impl_->acceptor_.emplace(std::move(acceptor));
  }
  impl_->accept();
  return {};
}

std::uint16_t HttpListener::Port() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->port_;
}

bool HttpListener::Listening() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->acceptor_ && impl_->acceptor_->is_open();
}

void HttpListener::Close() {
  // Strong references are collected under the lock and keep the sessions alive until they are told
  // to close after it is released.
  std::vector<std::shared_ptr<Impl::Session>> open;
  {
    std::lock_guard lock(impl_->mu_);
    if (impl_->acceptor_) {
      beast::error_code ec;
      impl_->acceptor_->close(ec);
    }
    for (auto& w : impl_->sessions_) {
      if (auto s = w.lock()) open.push_back(std::move(s));
    }
    impl_->sessions_.clear();
  }
  for (auto& s : open) s->Close();
}

}  // namespace tavri::tools::console_sim
