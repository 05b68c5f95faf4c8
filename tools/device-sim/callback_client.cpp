/*
 * Tries a list of console addresses one at a time until TCP, TLS and WebSocket handshakes all
 * succeed on one of them, then passes binary frames both ways. A failure at any of these stages
 * moves on to the next address, while the end of an established connection ends the whole run
 * without trying the rest. The public calls only put work on a strand, and the stream's
 * completions run there too, so the connection state needs no mutex. Pending operations hold a
 * shared reference to that state, so it can outlive the client object and handlers may still be
 * called after the client is destroyed.
 */
#include "callback_client.hpp"

#include <fmt/format.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <deque>
#include <optional>

#include "tls_identity.hpp"

namespace tavri::tools::device_sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Applied twice for each target: once to TCP connect plus TLS together, and once more to the
// WebSocket handshake.
constexpr auto kConnectTimeout = std::chrono::seconds(5);

}  // namespace

std::string CallbackTarget::String() const {
  return fmt::format("{}:{}{}", host, port, path);
}

std::optional<CallbackTarget> ParseHostEntry(const std::string& entry) {
  const auto slash = entry.find('/');
  const auto colon = entry.rfind(':', slash);
  if (slash == std::string::npos || colon == std::string::npos || colon == 0) return std::nullopt;
  CallbackTarget t;
  t.host = entry.substr(0, colon);
  unsigned port = 0;
  const char* first = entry.data() + colon + 1;
  const char* last = entry.data() + slash;
  auto [end, ec] = std::from_chars(first, last, port);
  // The whole text between colon and slash must be digits: "443x" stops early and an empty port
  // does not parse. 70000 fits the unsigned, so the range check has to come before the cast to 16
  // bits.
  if (ec != std::errc() || end != last || port == 0 || port > 65535) return std::nullopt;
  t.port = static_cast<std::uint16_t>(port);
  t.path = entry.substr(slash);
  boost::system::error_code bad;
  // Parsed only to check it: host names and IPv6 addresses are rejected here, so no name lookup is
  // ever needed.
  asio::ip::make_address_v4(t.host, bad);
  if (bad) return std::nullopt;
  return t;
}

struct CallbackClient::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, CallbackIdentity identity, std::vector<CallbackTarget> targets,
       Handlers handlers)
      : strand(asio::make_strand(io)),
        tls(UnverifiedClientContext()),
        identity(std::move(identity)),
        targets(std::move(targets)),
        handlers(std::move(handlers)) {}

  // Starts an attempt on targets[index], or ends the run when closing was requested or the list is
  // used up.
  void next() {
    if (closing) return finish("closed before connecting");
    if (index >= targets.size()) return finish("no reachable console address");
    const CallbackTarget& t = targets[index];
    // Each attempt gets a new stream, as TLS and WebSocket state left by a failed one cannot be
    // reused.
    ws.emplace(strand, *tls);
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(*ws).socket();
    const auto local = asio::ip::make_address_v4(identity.local_ip, ec);
    const auto remote = asio::ip::make_address_v4(t.host, ec);
    // Opened by hand because bind needs an open socket; local port 0 lets the system choose one.
    if (!ec) socket.open(tcp::v4(), ec);
    // From the device's own address, as the console expects to see it.
    if (!ec) socket.bind(tcp::endpoint(local, 0), ec);
    if (ec) return failed(ec.message());
    beast::get_lowest_layer(*ws).expires_after(kConnectTimeout);
    beast::get_lowest_layer(*ws).async_connect(
        tcp::endpoint(remote, t.port),
        [self = shared_from_this()](beast::error_code ec) { self->onConnect(ec); });
  }

  void failed(const std::string& why) {
    if (handlers.unreachable) handlers.unreachable(targets[index], why);
    ++index;
    next();
  }

  void onConnect(beast::error_code ec) {
    if (ec) return failed("connect: " + ec.message());
    if (closing) return finish("closed before connecting");
    ws->next_layer().async_handshake(asio::ssl::stream_base::client,
                                     [self = shared_from_this()](beast::error_code ec) {
                                       self->onTls(ec);
                                     });
  }

  void onTls(beast::error_code ec) {
    if (ec) return failed("tls: " + ec.message());
    // The WebSocket layer has its own timers, so the TCP stream's deadline must be off before they
    // take over; left on, it would cut the connection after five seconds.
    beast::get_lowest_layer(*ws).expires_never();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = kConnectTimeout;
    // With no idle limit and no pings, a quiet connection stays open for as long as the console
    // keeps it.
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws->set_option(timeout);
    ws->read_message_max(kReadLimit);
    ws->binary(true);
    ws->set_option(websocket::stream_base::decorator([id = identity](websocket::request_type& req) {
      req.set("x-ident", id.mac);
      req.set("x-token", id.token);
      req.set("x-type", id.platform);
      req.set(beast::http::field::sec_websocket_protocol, "dcp4");
      req.set(beast::http::field::user_agent, "device-sim");
    }));
    const CallbackTarget& t = targets[index];
    ws->async_handshake(fmt::format("{}:{}", t.host, t.port), t.path,
                        [self = shared_from_this()](beast::error_code ec) {
                          self->onHandshake(ec);
                        });
  }

  void onHandshake(beast::error_code ec) {
    if (ec) return failed("websocket: " + ec.message());
    connected = true;
    if (handlers.connected) handlers.connected(targets[index]);
    // A close requested during the handshakes found nothing connected to close, so it is carried
    // out here.
    if (closing) return doClose();
    read();
  }

  void read() {
    ws->async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->onRead(ec);
    });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      connected = false;
      const std::string why = closing ? std::string("closed by the device")
                              : ec == websocket::error::closed
                                  ? fmt::format("closed by the console ({} {})",
                                                ws->reason().code,
                                                std::string(ws->reason().reason.data(), ws->reason().reason.size()))
                                  : ec.message();
      return finish(why);
    }
    const auto data = buffer.data();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    std::vector<std::uint8_t> frame(p, p + data.size());
    // Emptied before the next read, which would otherwise append its frame to this one.
    buffer.consume(buffer.size());
    if (handlers.frame) handlers.frame(std::move(frame));
    read();
  }

  void send(std::vector<std::uint8_t> frame) {
    if (!connected) return;
    queue.push_back(std::move(frame));
    // The frame being written stays at the front until its write completes, so a size of one means
    // that no write is running. Otherwise the completion handler picks this frame up, which keeps
    // writes in order and never overlapping.
    if (queue.size() == 1) write();
  }

  void write() {
    ws->async_write(asio::buffer(queue.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->queue.pop_front();
                      if (ec) return;  // the read side reports the end
                      if (!self->queue.empty()) self->write();
                    });
  }

  void doClose() {
    if (!connected || !ws) return;
    connected = false;
    queue.clear();
    ws->async_close(websocket::close_code::normal,
                    [self = shared_from_this()](beast::error_code) {
                      beast::error_code ignored;
                      beast::get_lowest_layer(*self->ws).socket().close(ignored);
                    });
  }

  void finish(const std::string& why) {
    // Lets `closed` be called at most once.
    if (finished) return;
    finished = true;
    if (handlers.closed) handlers.closed(why);
  }

  asio::strand<asio::io_context::executor_type> strand;
  std::shared_ptr<asio::ssl::context> tls;
  const CallbackIdentity identity;
  const std::vector<CallbackTarget> targets;
  const Handlers handlers;

  // Only touched on the strand.
  std::optional<Ws> ws;
  // Stays on the connected target after success, as `connected` reports from it.
  std::size_t index = 0;
  bool connected = false;
  bool closing = false;
  bool finished = false;
  beast::flat_buffer buffer;
  std::deque<std::vector<std::uint8_t>> queue;
};

CallbackClient::CallbackClient(asio::io_context& io, CallbackIdentity identity,
                               std::vector<CallbackTarget> targets, Handlers handlers)
    : impl_(std::make_shared<Impl>(io, std::move(identity), std::move(targets),
                                   std::move(handlers))) {}

CallbackClient::~CallbackClient() {
  Close();
}

void CallbackClient::Start() {
  asio::dispatch(impl_->strand, [impl = impl_] { impl->next(); });
}

void CallbackClient::Send(std::vector<std::uint8_t> frame) {
  asio::post(impl_->strand, [impl = impl_, frame = std::move(frame)]() mutable {
    impl->send(std::move(frame));
  });
}

void CallbackClient::Close() {
  // Posted like Send, so a close runs after the sends queued before it from the same thread.
  asio::post(impl_->strand, [impl = impl_] {
    impl->closing = true;
    impl->doClose();
  });
}

}  // namespace tavri::tools::device_sim
