/*
 * Runs a WebSocket over a plain or TLS Beast stream with two coroutines on one strand. The read
 * loop lasts as long as the connection; the write loop starts when something is queued and stops
 * when the queue is empty. Accept and Dial complete the handshake and return a connection that
 * reads nothing until Start. Calls from other threads post or dispatch to the strand, where the
 * queue, timers and handlers live. Overflow, a failed or overdue write and a passed read deadline
 * shut the socket, so the pending read fails and the read loop cleans up and calls on_end.
 */
#include "toolkit/websocket/stream_conn.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

#include "toolkit/fault.hpp"
#include "toolkit/net/on_worker.hpp"

namespace tavri::toolkit::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using asio::awaitable;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// The opening handshake's answer is small; a peer that cannot take it in
// this time is gone.
constexpr auto kAcceptTimeout = std::chrono::seconds(10);

// The shape of Beast's chat-multi session: the outgoing queue belongs to the
// connection's strand. Send, Ping and Close only post onto it, so no lock is
// ever held while the writer starts or runs. Send checks the queue's bound
// with two counters so that it can answer at once.
template <class Stream>
class StreamConn : public Conn, public std::enable_shared_from_this<StreamConn<Stream>> {
 public:
  // The stream's executor has to be a strand, as nothing else keeps the two loops and the timers
  // apart. `runtime` is held by reference and must outlive the connection.
  StreamConn(Stream&& stream, std::string remote, const ConnOptions& opt, net::Runtime& runtime)
      : ws_(std::move(stream)),
        read_deadline_(ws_.get_executor()),
        write_deadline_(ws_.get_executor()),
        ping_timer_(ws_.get_executor()),
        remote_(std::move(remote)),
        opt_(opt),
        runtime_(runtime) {
    ws_.read_message_max(opt.read_limit);
    setHandshakeTimeout(kAcceptTimeout);
  }

  ws::stream<Stream>& Ws() { return ws_; }

  // After the opening handshake, the handshake time-out bounds the closing one.
  void Accepted() { setHandshakeTimeout(opt_.close_timeout); }
  void SetHandshakeTimeout(Duration d) { setHandshakeTimeout(d); }

  void Start(Handlers handlers) override {
    // Handlers are set on the strand before the read loop is spawned, so the first frame already
    // finds them. The loop's shared pointer keeps the connection alive until reading ends.
    asio::dispatch(ws_.get_executor(), [self = this->shared_from_this(), h = std::move(handlers)]() mutable {
      self->handlers_ = std::move(h);
      asio::co_spawn(self->ws_.get_executor(), readLoop(self), asio::detached);
    });
  }

  bool Send(std::shared_ptr<const std::string> bytes, Frame frame) override {
    if (closing_.load()) return false;
    const std::size_t n = bytes ? bytes->size() : 0;
    // Counted before the check so that concurrent senders cannot pass the bound together. With
    // queue_frames 8192, the 8192nd waiting frame is accepted; the next gets 8193, is taken off
    // again and closes the connection. A single frame above queue_bytes does so even on an empty
    // queue.
    const std::size_t frames = queued_frames_.fetch_add(1) + 1;
    const std::size_t total = queued_bytes_.fetch_add(n) + n;
    if (frames > opt_.queue_frames || total > opt_.queue_bytes) {
      queued_frames_.fetch_sub(1);
      queued_bytes_.fetch_sub(n);
      if (!closing_.exchange(true)) {
        // A reader this far behind would hold everyone's memory: drop it.
        if (opt_.log) {
          opt_.log->Warn("websocket client {} cannot keep up ({} frames, {} bytes queued), closing", remote_,
                         frames - 1, total - n);
        }
        // No close frame: it would wait behind the very backlog the peer is not reading.
        asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->closeTransport(); });
      }
      return false;
    }
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), item = Item{Item::kData, std::move(bytes), frame,
                                                                                 std::nullopt, {}}]() mutable {
      self->push(std::move(item));
    });
    return true;
  }

  void Ping(std::string payload) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), p = std::move(payload)]() mutable {
      self->push(Item{Item::kPing, std::make_shared<const std::string>(std::move(p)), Frame::kBinary,
                      std::nullopt, {}});
    });
  }

  void Close(std::optional<std::uint16_t> code) override {
    // Set here, not on the strand, so that a Send after Close has returned is refused at once.
    // Frames posted earlier still go first, as the close joins the back of the queue.
    closing_.store(true);
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), code] {
      self->push(Item{Item::kClose, nullptr, Frame::kBinary, code, {}});
    });
  }

  void Close(std::uint16_t code, std::string reason) override {
    closing_.store(true);
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), code,
                                    r = closeReason(std::move(reason))]() mutable {
      self->push(Item{Item::kClose, nullptr, Frame::kBinary, code, std::move(r)});
    });
  }

  void SetReadDeadline(std::optional<Duration> from_now) override {
    asio::dispatch(ws_.get_executor(), [self = this->shared_from_this(), from_now] { self->armReadDeadline(from_now); });
  }

  void SetPingInterval(std::optional<Duration> every) override {
    asio::dispatch(ws_.get_executor(), [self = this->shared_from_this(), every] {
      self->ping_every_ = every;
      ++self->ping_gen_;
      self->ping_timer_.cancel();
      if (every && !self->ended_) self->armPing();
    });
  }

  std::string RemoteAddr() const override { return remote_; }

 private:
  struct Item {
    enum Kind { kData, kPing, kClose } kind;
    std::shared_ptr<const std::string> bytes;
    Frame frame;
    std::optional<std::uint16_t> code;
    std::string reason;  // of a close frame
  };

  // A close frame holds at most 123 bytes of reason; a cut must not split a
  // UTF-8 character, or the peer fails the frame as invalid text.
  static std::string closeReason(std::string reason) {
    constexpr std::size_t kMax = ws::reason_string::static_capacity;
    if (reason.size() <= kMax) return reason;
    // reason[end] is the first byte to go. If it is a continuation byte, the cut moves back to the
    // start of that character: with a three-byte one at 122 to 124, end goes from 123 to 122 and
    // all three bytes are dropped.
    std::size_t end = kMax;
    while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
    reason.resize(end);
    return reason;
  }

  void setHandshakeTimeout(Duration d) {
    ws::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    // Beast's idle timer and pings stay off because the read deadline and ping timer here do that
    // work. The handshake limit covers opening and closing alike, hence the second call from
    // Accepted.
    t.idle_timeout = ws::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
  }

  // Everything below runs on the strand.

  void release(const Item& item) {
    // Pings and closes were not counted by Send; subtracting for them would wrap the unsigned
    // counters.
    if (item.kind != Item::kData) return;
    queued_frames_.fetch_sub(1);
    queued_bytes_.fetch_sub(item.bytes ? item.bytes->size() : 0);
  }

  void push(Item item) {
    // Nothing may follow a close frame, so later data and pings are dropped, the data giving back
    // its share of the bound.
    if (ended_ || (close_queued_ && item.kind != Item::kClose)) {
      release(item);
      return;
    }
    if (item.kind == Item::kClose) {
      // The first close wins; the code of a second is ignored.
      if (close_queued_) return;
      close_queued_ = true;
    }
    // A ping goes ahead of queued data: it measures the peer, not our backlog.
    if (item.kind == Item::kPing) {
      queue_.push_front(std::move(item));
    } else {
      queue_.push_back(std::move(item));
    }
    // Beast allows one message write at a time. The flag is set before the spawn, so another push
    // cannot start a second writer while the first has yet to run.
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(ws_.get_executor(), writeLoop(this->shared_from_this()), asio::detached);
    }
  }

  void closeTransport() {
    // Sends no close frame; pending reads and writes complete with an error, which ends both
    // loops. Several paths lead here, so the socket may be closed already and the shutdown error
    // is dropped.
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

  void armReadDeadline(std::optional<Duration> from_now) {
    // Cancelling cannot recall a wait whose handler is already queued with success. The generation
    // can: if a pong raises it from 1 to 2, the handler holding 1 returns without closing.
    const auto gen = ++read_gen_;
    if (!from_now) {
      read_deadline_.cancel();
      return;
    }
    read_deadline_.expires_after(*from_now);
    read_deadline_.async_wait([weak = this->weak_from_this(), gen](boost::system::error_code ec) {
      auto s = weak.lock();
      if (ec || !s || gen != s->read_gen_) return;
      // Set before the close, so that the read loop reports ErrReadTimeout and not the error of
      // the closed socket.
      s->timed_out_ = true;
      s->closeTransport();
    });
  }

  void armPing() {
    ping_timer_.expires_after(*ping_every_);
    ping_timer_.async_wait([weak = this->weak_from_this(), gen = ping_gen_](boost::system::error_code ec) {
      auto s = weak.lock();
      if (ec || !s || gen != s->ping_gen_ || !s->ping_every_ || s->ended_) return;
      s->push(
          Item{Item::kPing, std::make_shared<const std::string>(), Frame::kBinary, std::nullopt, {}});
      s->armPing();
    });
  }

  static awaitable<void> writeLoop(std::shared_ptr<StreamConn> self) {
    while (!self->queue_.empty() && !self->ended_) {
      // Taken out before the write suspends: a ping pushed to the front meanwhile would make
      // front() another item.
      Item item = std::move(self->queue_.front());
      self->queue_.pop_front();
      const Duration limit = item.kind == Item::kData   ? self->opt_.write_timeout
                             : item.kind == Item::kPing ? self->opt_.ping_timeout
                                                        : self->opt_.close_timeout;
      // A write that does not finish in time means the peer stopped reading.
      const auto gen = ++self->write_gen_;
      self->write_deadline_.expires_after(limit);
      self->write_deadline_.async_wait([weak = std::weak_ptr(self), gen](boost::system::error_code ec) {
        auto s = weak.lock();
        if (!ec && s && gen == s->write_gen_) s->closeTransport();
      });
      boost::system::error_code ec;
      switch (item.kind) {
        case Item::kData: {
          self->ws_.binary(item.frame == Frame::kBinary);
          auto [e, n] = co_await self->ws_.async_write(asio::buffer(*item.bytes), kNoThrow);
          ec = e;
          break;
        }
        case Item::kPing: {
          ws::ping_data data;
          // A control frame carries at most 125 bytes, so a longer payload is cut.
          data.assign(item.bytes->data(), std::min(item.bytes->size(), data.max_size()));
          auto [e] = co_await self->ws_.async_ping(data, kNoThrow);
          ec = e;
          if (ec && self->opt_.log) self->opt_.log->Error("failed to ping: {}", ec.message());
          break;
        }
        case Item::kClose: {
          ws::close_reason reason;
          if (item.code) reason.code = *item.code;
          // In a close frame the reason follows the code, so it cannot go without one.
          if (item.code && !item.reason.empty()) {
            reason.reason.assign(item.reason.data(), item.reason.size());
          }
          auto [e] = co_await self->ws_.async_close(reason, kNoThrow);
          ec = e;
          break;
        }
      }
      // Raised again so that a deadline firing just as the write finished closes nothing.
      ++self->write_gen_;
      self->write_deadline_.cancel();
      self->release(item);
      if (ec) {
        self->closeTransport();
        break;
      }
      // The peer's answer to our close ends the read loop; bound the wait for it.
      if (item.kind == Item::kClose) self->armReadDeadline(self->opt_.close_timeout);
    }
    // After a break, items can remain. If the read loop ended first, it left them to this loop
    // because `writing_` was set; otherwise it drops them when it ends.
    self->writing_ = false;
    if (self->ended_) self->dropQueue();
  }

  void dropQueue() {
    for (const auto& item : queue_) release(item);
    queue_.clear();
  }

  static awaitable<void> readLoop(std::shared_ptr<StreamConn> self) {
    std::weak_ptr<StreamConn> weak = self;
    // The callback lives inside ws_, so a strong pointer would keep the connection alive through
    // itself. Guard's result is ignored here: a fault in on_ping or on_pong does not end the
    // connection, unlike one in intercept or on_message.
    self->ws_.control_callback([weak](ws::frame_type kind, beast::string_view payload) {
      auto s = weak.lock();
      if (!s) return;
      const auto& h = s->handlers_;
      Guard(s->opt_.log, "websocket control frame", [&] {
        if (kind == ws::frame_type::ping && h.on_ping) h.on_ping(std::string(payload));
        if (kind == ws::frame_type::pong && h.on_pong) h.on_pong(std::string(payload));
      });
    });
    Error why;
    for (;;) {
      // New for each message, so a large one does not keep its memory while the connection idles.
      beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws_.async_read(buffer, kNoThrow);
      if (ec) {
        if (self->timed_out_) {
          why = ErrReadTimeout;
        } else if (ec == ws::error::closed) {
          why = Errorf("websocket: close {}", static_cast<int>(self->ws_.reason().code));
        } else {
          why = Error::New(ec.message());
        }
        break;
      }
      const Frame frame = self->ws_.got_text() ? Frame::kText : Frame::kBinary;
      std::string bytes = beast::buffers_to_string(buffer.data());
      if (self->handlers_.intercept) {
        bool consumed = false;
        if (!Guard(self->opt_.log, "websocket intercept", [&] { consumed = self->handlers_.intercept(frame, bytes); })) {
          why = Error::New("websocket: message handler fault");
          break;
        }
        if (consumed) continue;
      }
      if (!self->handlers_.on_message) continue;
      // The next frame is read only once this one is handled: frames keep
      // their order, and a flooding peer waits in its own socket.
      bool handled = false;
      // Captures this frame's locals by reference, which holds because the coroutine stays
      // suspended until the job is done. `handled` starts false, so a job that did not run counts
      // as a fault.
      std::function<void()> handle = [&] {
        handled = Guard(self->opt_.log, "websocket message handler",
                        [&] { self->handlers_.on_message(frame, std::move(bytes)); });
      };
      co_await net::OnWorker(self->runtime_, std::move(handle), false);
      if (!handled) {
        why = Error::New("websocket: message handler fault");
        break;
      }
    }
    // The flags go first: push now drops what arrives and Send refuses. Resetting ping_every_ and
    // raising read_gen_ disarm timer handlers already queued.
    self->ended_ = true;
    self->closing_.store(true);
    ++self->read_gen_;
    self->read_deadline_.cancel();
    self->ping_every_.reset();
    self->ping_timer_.cancel();
    // Also fails a write in progress, whose loop then empties the queue; with no writer, that is
    // done here.
    self->closeTransport();
    if (!self->writing_) self->dropQueue();
    self->ws_.control_callback();
    // Moved out before the handlers are cleared, and run last, when the connection is shut down: a
    // Close from on_end is posted and then dropped by push.
    auto on_end = std::move(self->handlers_.on_end);
    self->handlers_ = Handlers{};  // drop captured owners so cycles cannot keep us alive
    if (on_end) Guard(self->opt_.log, "websocket end handler", [&] { on_end(why); });
  }

  ws::stream<Stream> ws_;
  asio::steady_timer read_deadline_;
  asio::steady_timer write_deadline_;
  asio::steady_timer ping_timer_;
  const std::string remote_;
  const ConnOptions opt_;
  net::Runtime& runtime_;

  // Read by any thread.
  std::atomic<bool> closing_{false};
  // Both count data frames from Send until written or dropped, including one being written and
  // those posted but not yet in queue_.
  std::atomic<std::size_t> queued_frames_{0};
  std::atomic<std::size_t> queued_bytes_{0};

  // The strand's own.
  Handlers handlers_;
  std::deque<Item> queue_;
  bool writing_ = false;
  bool close_queued_ = false;
  bool ended_ = false;
  bool timed_out_ = false;
  std::optional<Duration> ping_every_;
  std::uint64_t read_gen_ = 0;
  std::uint64_t write_gen_ = 0;
  std::uint64_t ping_gen_ = 0;
};

template <class Stream>
awaitable<std::pair<boost::system::error_code, std::shared_ptr<Conn>>> acceptOn(Stream stream,
                                                                                 const UpgradeRequest& req,
                                                                                 std::string remote,
                                                                                 const ConnOptions& opt,
                                                                                 net::Runtime& runtime) {
  auto conn = std::make_shared<StreamConn<Stream>>(std::move(stream), std::move(remote), opt, runtime);
  // The TCP stream's own timeout would cut a long-lived connection; the WebSocket layer's
  // handshake limit takes over.
  beast::get_lowest_layer(conn->Ws()).expires_never();
  auto [ec] = co_await conn->Ws().async_accept(req, kNoThrow);
  if (ec) co_return std::make_pair(ec, std::shared_ptr<Conn>());
  conn->Accepted();
  co_return std::make_pair(ec, std::shared_ptr<Conn>(std::move(conn)));
}

}  // namespace

// Not a coroutine itself: the stream moves into acceptOn's frame, while `req`, `opt` and `runtime`
// stay references and have to live until the returned awaitable has finished.
awaitable<std::pair<boost::system::error_code, std::shared_ptr<Conn>>> Accept(PlainStream stream,
                                                                               const UpgradeRequest& req,
                                                                               std::string remote,
                                                                               const ConnOptions& opt,
                                                                               net::Runtime& runtime) {
  return acceptOn(std::move(stream), req, std::move(remote), opt, runtime);
}

awaitable<std::pair<boost::system::error_code, std::shared_ptr<Conn>>> Accept(TlsStream stream,
                                                                               const UpgradeRequest& req,
                                                                               std::string remote,
                                                                               const ConnOptions& opt,
                                                                               net::Runtime& runtime) {
  return acceptOn(std::move(stream), req, std::move(remote), opt, runtime);
}

awaitable<std::pair<Error, std::shared_ptr<Conn>>> Dial(std::string host, std::string port, std::string target,
                                                        Duration timeout, const ConnOptions& opt,
                                                        net::Runtime& runtime) {
  auto strand = asio::make_strand(runtime.Io());
  asio::ip::tcp::resolver resolver(strand);
  auto [rec, results] = co_await resolver.async_resolve(host, port, kNoThrow);
  if (rec) co_return std::make_pair(Errorf("dial tcp {}:{}: {}", host, port, rec.message()), std::shared_ptr<Conn>());
  PlainStream stream(strand);
  // Limits the connect alone; the handshake below gets the full time again, so 10 s allows up to
  // 20 s after the name lookup.
  stream.expires_after(timeout);
  auto [cec, ep] = co_await stream.async_connect(results, kNoThrow);
  if (cec) co_return std::make_pair(Errorf("dial tcp {}:{}: {}", host, port, cec.message()), std::shared_ptr<Conn>());
  boost::system::error_code ignored;
  // Small frames go out at once instead of being held back to merge; the connection works without
  // it, so a failure is ignored.
  stream.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  stream.expires_never();
  // An IPv6 host gets its brackets back: "::1" and "8080" become "[::1]:8080". The text serves as
  // the Host header and as RemoteAddr.
  const std::string authority = host.find(':') == std::string::npos ? host + ":" + port : "[" + host + "]:" + port;
  auto conn = std::make_shared<StreamConn<PlainStream>>(std::move(stream), authority, opt, runtime);
  conn->SetHandshakeTimeout(timeout);
  auto [hec] = co_await conn->Ws().async_handshake(authority, target, kNoThrow);
  if (hec) co_return std::make_pair(Errorf("websocket: bad handshake: {}", hec.message()), std::shared_ptr<Conn>());
  conn->Accepted();
  co_return std::make_pair(Error(), std::shared_ptr<Conn>(std::move(conn)));
}

}  // namespace tavri::toolkit::websocket
