/*
 * Serves HTTP/1 requests, and WebSocket connections by upgrade, over TCP or TLS with Asio
 * coroutines. Start binds the listener and spawns the accept loop, which gives each connection its
 * own strand and session. A session reads a request, lets the resolver choose a handler, runs it
 * in place or on the worker pool, and writes a string, file or streamed answer, repeating while
 * the connection is kept alive. One Deadline per connection is moved from phase to phase and
 * closes the socket when it passes. The coroutines hold the Impl by shared pointer, so it can
 * outlive the HttpServer.
 */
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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "toolkit/fault.hpp"
#include "toolkit/http/body_stream.hpp"
#include "toolkit/net/on_worker.hpp"
#include "toolkit/websocket/stream_conn.hpp"

namespace tavri::toolkit::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
// Operations awaited with this token hand back their error code as the first element of a tuple
// instead of throwing it.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using PlainStream = websocket::PlainStream;
using TlsStream = websocket::TlsStream;
using Clock = std::chrono::steady_clock;

// Peers are named as they connected: an IPv4 peer of the dual-stack socket
// is "a.b.c.d:port", not "[::ffff:a.b.c.d]:port".
std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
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

// The Date header changes once a second; each I/O thread keeps its own copy.
const std::string& httpDate() {
  thread_local std::time_t stamped = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != stamped) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    text.assign(buf, std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm));
    stamped = now;
  }
  return text;
}

// Our reason phrases (Beast's differ for a few codes, e.g. 413).
template <class Message>
void setReason(Message& res, int status) {
  // A code without a phrase of ours keeps the one Beast supplies.
  if (auto text = http::StatusText(status); !text.empty()) res.reason(std::string(text));
}

// A status whose answer carries no body and no length.
bool bodiless(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

// Closes a descriptor opened on a worker, on whatever path the answer ends.
struct FileCloser {
  int fd = -1;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// One timer a connection instead of one an operation: operations only move
// the deadline, and the watchdog closes the socket once the deadline has
// passed. The timer is re-armed early only when the deadline moves earlier
// than it is set for. Used on the connection's strand only.
class Deadline {
 public:
  explicit Deadline(tcp::socket& socket) : socket_(&socket), timer_(socket.get_executor()) {}

  void After(Clock::duration d) { set(Clock::now() + d); }
  void Never() { set(Clock::time_point::max()); }
  // Ends the watch: the socket is not touched again (it may be handed over).
  void Release() {
    // This has to happen while the socket still exists, so before its stream is moved or
    // destroyed. A second call does no harm.
    socket_ = nullptr;
    timer_.cancel();
  }

  // Runs detached and may wake after the session has ended, hence the shared pointer that keeps
  // the timer and the fields alive.
  static awaitable<void> Watch(std::shared_ptr<Deadline> self) {
    while (self->socket_) {
      self->armed_ = self->at_;
      self->timer_.expires_at(self->armed_);
      co_await self->timer_.async_wait(kNoThrow);
      // Waking does not mean the time is up, because at_ may have moved. If the timer is armed for
      // second 10 and the deadline is moved to second 30, the wake at 10 finds at_ still ahead and
      // the loop arms it again for 30.
      if (self->socket_ && Clock::now() >= self->at_) {
        boost::system::error_code ec;
        self->socket_->close(ec);
        self->socket_ = nullptr;
      }
    }
  }

 private:
  void set(Clock::time_point t) {
    at_ = t;
    // Going from second 30 to second 10 must wake the watchdog, or it would sleep past the new
    // deadline. A later time needs nothing, since the early wake sorts it out.
    if (t < armed_) timer_.cancel();
  }

  tcp::socket* socket_;
  asio::steady_timer timer_;
  // at_ is the deadline now wanted, armed_ the time the timer was last set for. Both start at the
  // maximum, meaning no deadline.
  Clock::time_point at_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
};

// The answer of a deferred handler; the coroutine resumes on its own strand.
awaitable<http::Response> awaitAnswer(std::shared_ptr<http::Deferred> deferred) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(http::Response)>(
      [](auto handler, std::shared_ptr<http::Deferred> d) {
        auto ex = asio::get_associated_executor(handler);
        // The completion handler can only be moved, so it sits behind a shared pointer that lets
        // the callback be copied. Invoking it consumes it, so the callback must fire no more than
        // once.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        d->OnComplete([h, ex](http::Response r) {
          // The answer may be completed on another thread. Posting brings the coroutine back to
          // its own executor, and never resumes it inside this initiating function, even when the
          // answer is already there.
          asio::post(ex, [h, r = std::move(r)]() mutable { std::move(*h)(std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(deferred));
}

// The next pieces of a streamed body, as the producer queues them.
awaitable<http::BodyStream::Pieces> awaitPieces(std::shared_ptr<http::BodyStream> body) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(http::BodyStream::Pieces)>(
      [](auto handler, std::shared_ptr<http::BodyStream> b) {
        auto ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        b->Next([h, ex](http::BodyStream::Pieces p) {
          // Posted for the same reason as in awaitAnswer: the producer's thread must not run the
          // connection's coroutine.
          asio::post(ex, [h, p = std::move(p)]() mutable { std::move(*h)(std::move(p)); });
        });
      },
      asio::use_awaitable, std::move(body));
}

// A declared Content-Length of the handler's headers, if any and valid.
std::optional<std::uint64_t> declaredLength(const http::Headers& headers) {
  const std::string v = headers.Get("Content-Length");
  // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the sum below
  // cannot overflow. Longer values count as not declared.
  if (v.empty() || v.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

// The accept loop and each session hold a shared pointer to this state, so the options and the TLS
// context stay valid for them after the server object is gone. The Runtime is only referenced and
// has to live longer than all of them.
struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(Runtime& r, HttpServerOptions o, http::Resolver res)
      : rt(r), opt(std::move(o)), resolve(std::move(res)), acceptor(asio::make_strand(r.Io())) {
    if (!opt.ws.log) opt.ws.log = opt.log;
  }

  Runtime& rt;
  HttpServerOptions opt;
  http::Resolver resolve;
  tcp::acceptor acceptor;
  // Filled by Start before the accept loop is spawned; whether it has a value decides between
  // runTls and a plain session.
  std::optional<asio::ssl::context> tls;
  std::uint16_t port = 0;

  void info(const std::string& line) const {
    if (opt.log) opt.log->Info("{}{}", logDate(), line);
  }

  static awaitable<void> acceptLoop(std::shared_ptr<Impl> self) {
    asio::steady_timer pause(self->acceptor.get_executor());
    std::chrono::milliseconds backoff{0};
    for (;;) {
      // Each socket gets a strand of its own: the session and its watchdog never run at the same
      // time, while different connections spread over the I/O threads.
      auto [ec, socket] = co_await self->acceptor.async_accept(asio::make_strand(self->rt.Io()), kNoThrow);
      if (ec) {
        // Stop closes the acceptor. A pending accept is then aborted, and a loop that was in its
        // pause finds the acceptor closed at the next try.
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
        // Out of descriptors (or another passing failure): retrying at once
        // would spin an I/O thread and flood the log.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        // Failures in a row wait 5, 10, 20 and so on up to 640 ms, then 1000 ms each time; one
        // good accept starts the series over.
        self->info("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(backoff.count()) + "ms");
        pause.expires_after(backoff);
        co_await pause.async_wait(kNoThrow);
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      boost::system::error_code ep_ec;
      // Small answers and event frames go out at once instead of waiting for
      // the peer's delayed acknowledgement of the previous segment.
      socket.set_option(tcp::no_delay(true), ep_ec);
      // A peer may already be gone here. The error is not acted on, because the session will meet
      // it at its first read.
      std::string remote = endpointText(socket.remote_endpoint(ep_ec));
      auto ex = socket.get_executor();
      if (self->tls) {
        asio::co_spawn(ex, guarded(self, runTls(self, std::move(socket), remote)), asio::detached);
      } else {
        asio::co_spawn(ex, guarded(self, session(self, PlainStream(std::move(socket)), remote, false)),
                       asio::detached);
      }
    }
  }

  // A fault in a connection's coroutine ends that connection only.
  static awaitable<void> guarded(std::shared_ptr<Impl> self, awaitable<void> work) {
    try {
      // The work starts only when it is awaited, so whatever it throws surfaces inside this try
      // block and does not escape from the detached coroutine.
      co_await std::move(work);
    } catch (...) {
      LogFault(self->opt.log, "http connection", std::current_exception());
    }
  }

  static awaitable<void> runTls(std::shared_ptr<Impl> self, tcp::socket socket, std::string remote) {
    TlsStream stream(PlainStream(std::move(socket)), *self->tls);
    // The handshake runs on the stream's own timer because the Deadline is created only in
    // session.
    beast::get_lowest_layer(stream).expires_after(self->opt.header_timeout);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
    if (ec) {
      self->info("http: TLS handshake error from " + remote + ": " + ec.message());
      co_return;
    }
    beast::get_lowest_layer(stream).expires_never();  // the session keeps its own deadline
    co_await session(self, std::move(stream), std::move(remote), true);
  }

  // Sends a short text answer that ends the connection. The result of the write is dropped because
  // callers leave the request loop afterwards either way, as the Connection header announces.
  template <class Stream>
  awaitable<void> writeSimple(Stream& stream, Deadline& deadline, unsigned status, std::string body) const {
    deadline.After(opt.io_timeout);
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
    res.reason(std::string(http::StatusText(int(status))));
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::connection, "close");
    res.body() = std::move(body);
    res.prepare_payload();
    co_await bhttp::async_write(stream, res, kNoThrow);
  }

  // Writes through a serializer; the deadline restarts with every piece written.
  template <class Stream, class Serializer>
  awaitable<boost::system::error_code> writeAll(Stream& stream, Deadline& deadline, Serializer& sr,
                                                bool header_only) const {
    while (header_only ? !sr.is_header_done() : !sr.is_done()) {
      // The limit covers one step and not the whole answer, so a large body to a slow peer goes on
      // as long as each step finishes in time.
      deadline.After(opt.io_timeout);
      // Two statements, not one conditional: GCC 12 destroys temporaries of a
      // co_await inside ?: twice.
      boost::system::error_code ec;
      if (header_only) {
        std::tie(ec, std::ignore) = co_await bhttp::async_write_header(stream, sr, kNoThrow);
      } else {
        std::tie(ec, std::ignore) = co_await bhttp::async_write_some(stream, sr, kNoThrow);
      }
      if (ec) co_return ec;
    }
    co_return boost::system::error_code{};
  }

  template <class Body>
  static void setHeaders(bhttp::response<Body>& res, const http::Response& resp, bool keep_alive, std::uint64_t length) {
    setReason(res, resp.status);
    // insert keeps repeated fields such as several Set-Cookie lines, where set would leave only
    // the last. The fields set after this loop replace whatever the handler gave under those
    // names.
    for (const auto& [k, v] : resp.headers.All()) res.insert(k, v);
    res.set(bhttp::field::date, httpDate());
    res.keep_alive(keep_alive);
    if (!bodiless(resp.status)) res.content_length(length);
  }

  // The handler's answer; a HEAD request gets the header with the body's
  // length and no body.
  template <class Stream>
  awaitable<boost::system::error_code> writeString(Stream& stream, Deadline& deadline, http::Response& resp,
                                                   bool keep_alive, bool head_only) const {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(resp.status), 11};
    // The body moves before the headers are built, as the length is taken from res. resp.body is
    // spent afterwards, which is why session notes its size before the call.
    if (!bodiless(resp.status)) res.body() = std::move(resp.body);
    setHeaders(res, resp, keep_alive, res.body().size());
    bhttp::response_serializer<bhttp::string_body> sr{res};
    co_return co_await writeAll(stream, deadline, sr, head_only);
  }

  // A file answer: opened and read on the worker pool, written from here in
  // pieces, so a slow disk never holds an I/O thread.
  template <class Stream>
  awaitable<std::optional<boost::system::error_code>> writeFile(Stream& stream, Deadline& deadline,
                                                                http::Response& resp, bool keep_alive,
                                                                bool head_only, std::uint64_t& sent) {
    FileCloser file;
    std::uint64_t size = 0;
    // The job refers to locals of this coroutine, which stay in place while it is suspended.
    // Anything but a regular file, such as a directory, is closed and treated like a file that
    // cannot be opened.
    std::function<void()> open_file = [&] {
      file.fd = ::open(resp.file_path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (file.fd >= 0 && ::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode)) {
        size = static_cast<std::uint64_t>(st.st_size);
      } else if (file.fd >= 0) {
        ::close(file.fd);
        file.fd = -1;
      }
    };
    co_await OnWorker(rt, std::move(open_file), false);
    // No value means that nothing has been written yet, so the caller can still answer 500. From
    // the header on, failures are reported as an error code.
    if (file.fd < 0) co_return std::nullopt;
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(resp.status), 11};
    setHeaders(res, resp, keep_alive, size);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    if (auto ec = co_await writeAll(stream, deadline, sr, true); ec || head_only) co_return ec;
    std::vector<char> chunk(64 * 1024);
    ssize_t n = 0;
    const std::function<void()> read_chunk = [&] {
      // The offset comes from sent, so a read continues where the last completed write ended and
      // does not depend on the descriptor's own position.
      n = ::pread(file.fd, chunk.data(), chunk.size(), static_cast<off_t>(sent));
    };
    while (sent < size) {
      co_await OnWorker(rt, read_chunk, false);
      // A failed read gives -1 and also ends here. The header has already announced size bytes, so
      // the only way out is an error that makes session close the connection.
      if (n <= 0) co_return asio::error::make_error_code(asio::error::eof);  // the file shrank under us
      deadline.After(opt.io_timeout);
      auto [ec, written] =
          co_await asio::async_write(stream, asio::buffer(chunk.data(), static_cast<std::size_t>(n)), kNoThrow);
      if (ec) co_return ec;
      sent += static_cast<std::uint64_t>(n);
      // Called after the write has succeeded, with the running total and not the size of the last
      // piece.
      if (resp.on_progress) resp.on_progress(sent);
    }
    co_return boost::system::error_code{};
  }

  // A body produced elsewhere: pieces are written as they come; the deadline
  // runs only while a write is pending, since the producer has limits of its
  // own. `broken` is set when the body must not end cleanly (the producer
  // aborted, or fewer or more bytes than declared).
  template <class Stream>
  awaitable<boost::system::error_code> writeStream(Stream& stream, Deadline& deadline, http::Response& resp,
                                                   bool& keep_alive, bool head_only, unsigned version,
                                                   std::uint64_t& sent, bool& broken) const {
    auto body = resp.stream;
    // Cancels the stream on every way out, including HEAD requests and failed writes. body is
    // declared first and so still exists when the destructor runs.
    struct CancelAtEnd {
      http::BodyStream& b;
      ~CancelAtEnd() { b.Cancel(); }
    } cancel_at_end{*body};
    const std::optional<std::uint64_t> length = declaredLength(resp.headers);
    // The end of the body is marked in one of three ways: by a valid declared length, by chunks
    // for HTTP/1.1, or by closing the connection for older versions.
    const bool chunked = !length && version >= 11;
    if (!length && !chunked) keep_alive = false;  // the body ends with the connection
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(resp.status), 11};
    setReason(res, resp.status);
    for (const auto& [k, v] : resp.headers.All()) {
      // The handler's framing fields are not copied; they are written below from the decision just
      // made. A Content-Length that did not parse would otherwise stand next to chunked encoding.
      if (!http::EqualFold(k, "Content-Length") && !http::EqualFold(k, "Transfer-Encoding")) res.insert(k, v);
    }
    res.set(bhttp::field::date, httpDate());
    res.keep_alive(keep_alive);
    if (length) res.content_length(*length);
    if (chunked) res.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    if (auto ec = co_await writeAll(stream, deadline, sr, true); ec || head_only) co_return ec;
    std::vector<asio::const_buffer> buffers;
    // The last byte of a declared length goes out only once the producer
    // closed the body: a body aborted after its last piece must not look
    // complete to the peer.
    std::string held;
    for (;;) {
      deadline.Never();
      http::BodyStream::Pieces pieces = co_await awaitPieces(body);
      // A result without pieces is the end of the body, clean or aborted. The held byte counts
      // towards the length here because it is still to be written.
      if (pieces.data.empty()) {
        if (pieces.aborted || (length && sent + held.size() != *length)) {
          broken = true;
          co_return asio::error::make_error_code(asio::error::connection_aborted);
        }
        if (!held.empty()) {
          deadline.After(opt.io_timeout);
          auto [ec, n] = co_await asio::async_write(stream, asio::buffer(held), kNoThrow);
          if (ec) co_return ec;
          sent += held.size();
          held.clear();
          if (resp.on_progress) resp.on_progress(sent);
        }
        if (chunked) {
          deadline.After(opt.io_timeout);
          // The final chunk is sent only after a clean end. On an abort it is missing, which tells
          // an HTTP/1.1 peer that the body is incomplete.
          auto [ec, n] = co_await asio::async_write(stream, bhttp::make_chunk_last(), kNoThrow);
          co_return ec;
        }
        co_return boost::system::error_code{};
      }
      buffers.clear();
      std::uint64_t piece_bytes = 0;
      for (const auto& p : pieces.data) {
        std::uint64_t take = p.size();
        const std::uint64_t before = sent + held.size() + piece_bytes;
        // With a declared length of 10 and 6 bytes sent, a piece of 7 has before at 6, so take is
        // cut to 4 and broken is set. The answer then ends with an error after this write.
        if (length && before + take > *length) take = *length - before;
        if (take > 0) buffers.emplace_back(p.data(), static_cast<std::size_t>(take));
        piece_bytes += take;
        if (take < p.size()) broken = true;  // more than declared: the rest is never sent
      }
      // With a length of 10 in pieces of 6 and 4, the second round finds 6 + 4 equal to 10: one
      // byte moves to held, 3 are written and sent is 9. The clean end then writes the held byte
      // and sent becomes 10.
      if (length && !broken && !buffers.empty() && sent + piece_bytes == *length) {
        const asio::const_buffer last = buffers.back();
        held.assign(static_cast<const char*>(last.data()) + last.size() - 1, 1);
        buffers.back() = asio::const_buffer(last.data(), last.size() - 1);
        piece_bytes -= 1;
      }
      deadline.After(opt.io_timeout);
      boost::system::error_code ec;
      if (chunked) {
        // The pieces of one round go out together as a single chunk, without being copied into one
        // buffer.
        std::tie(ec, std::ignore) = co_await asio::async_write(stream, bhttp::make_chunk(buffers), kNoThrow);
      } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(stream, buffers, kNoThrow);
      }
      if (ec) co_return ec;
      sent += piece_bytes;
      if (resp.on_progress) resp.on_progress(sent);
      if (broken) co_return asio::error::make_error_code(asio::error::message_size);
    }
  }

  // Runs the handler; a fault becomes a 500 answer.
  void runHandler(const http::Handler& handler, http::Request& req, http::Response& resp,
                  const std::string& where) const {
    // Guard gives false when the handler faults. What the handler had put into resp by then is
    // thrown away, so that no half-built answer or leftover header goes out with the 500.
    if (Guard(opt.log, where, [&] { handler(req, resp); })) return;
    resp = http::Response{};
    resp.Write(500, "");
  }

  template <class Stream>
  static awaitable<void> session(std::shared_ptr<Impl> self, Stream stream, std::string remote, bool tls) {
    const HttpServerOptions& opt = self->opt;
    // Lives as long as the connection, not the request: bytes read beyond one request are the
    // start of the next.
    beast::flat_buffer buffer;
    bool first = true;
    bool broken = false;  // a body ended broken: close without an orderly end
    const std::string route_where = "http route for " + remote;
    const std::string handler_where = "http handler for " + remote;
    // The watchdog keeps a plain pointer to the socket inside stream, so Release must run before
    // stream is moved or this coroutine ends.
    auto deadline = std::make_shared<Deadline>(beast::get_lowest_layer(stream).socket());
    asio::co_spawn(stream.get_executor(), Deadline::Watch(deadline), asio::detached);
    struct ReleaseAtEnd {
      Deadline& d;
      ~ReleaseAtEnd() { d.Release(); }
    } release_at_end{*deadline};
    for (;;) {
      // Between requests the connection may idle; once the next request has
      // begun, its headers get the short limit.
      if (!first && buffer.size() == 0) {
        // Reached only with an empty buffer. If a pipelined request has already arrived in part,
        // waiting for more bytes first could stall a request that is complete.
        deadline->After(opt.idle_timeout);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kNoThrow);
        if (ec) break;
        buffer.commit(n);
      }
      first = false;
      // A parser handles a single message, so each request gets a new one.
      auto parser = std::make_unique<bhttp::request_parser<bhttp::string_body>>();
      parser->header_limit(static_cast<std::uint32_t>(opt.header_limit));
      // The body limit is chosen from the head below; Beast's own default
      // (1 MiB) would refuse a larger declared length while reading the head.
      parser->body_limit(boost::none);
      deadline->After(opt.header_timeout);
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, *parser, kNoThrow);
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          co_await self->writeSimple(stream, *deadline, 431, "431 Request Header Fields Too Large");
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          co_await self->writeSimple(stream, *deadline, 400, "400 Bad Request");
        }
        break;
      }
      const auto& head = parser->get();

      http::Request req;
      req.method = std::string(head.method_string());
      req.target = std::string(head.target());
      req.version = head.version();
      req.remote_addr = remote;
      req.tls = tls;
      for (const auto& field : head) req.headers.Add(std::string(field.name_string()), std::string(field.value()));
      const std::size_t q = req.target.find('?');
      // The query is cut off before decoding, so an escaped question mark stays in the path:
      // /a%3Fb?c gives the path /a?b and the query c.
      auto path = http::PathUnescape(req.target.substr(0, q));
      if (!path || path->empty() || (*path)[0] != '/') {
        co_await self->writeSimple(stream, *deadline, 400, "400 Bad Request");
        break;
      }
      req.path = std::move(*path);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);

      // body_limit_for sees the request line and headers only; req.body is still empty at this
      // point.
      const std::uint64_t limit = opt.body_limit_for ? opt.body_limit_for(req) : opt.body_limit;
      if (auto len = parser->content_length(); len && *len > limit) {
        co_await self->writeSimple(stream, *deadline, 413, "413 Request Entity Too Large");
        break;
      }
      // A chunked body declares no length and passes the check above. The parser counts it against
      // this limit while reading and ends with the body_limit error handled below.
      parser->body_limit(limit);
      // The go-ahead is given after the length check, so a client whose declared body is too large
      // gets the 413 before being told to send it.
      if (http::EqualFold(req.headers.Get("Expect"), "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
        co_await bhttp::async_write(stream, cont, kNoThrow);
      }
      bool body_failed = false;
      while (!parser->is_done()) {
        deadline->After(opt.io_timeout);
        auto [body_ec, body_n] = co_await bhttp::async_read_some(stream, buffer, *parser, kNoThrow);
        if (body_ec) {
          if (body_ec == bhttp::error::body_limit)
            co_await self->writeSimple(stream, *deadline, 413, "413 Request Entity Too Large");
          body_failed = true;
          break;
        }
      }
      if (body_failed) break;
      // Only the body is moved out. The head stays in the parser and is needed again for the
      // upgrade, the version and the keep-alive decision.
      req.body = std::move(parser->get().body());
      // Nothing limits the handler's time from here; the deadline starts again when the answer is
      // written.
      deadline->Never();

      http::Response resp;
      http::Resolved chosen;
      if (!Guard(opt.log, route_where, [&] { chosen = self->resolve(req); })) {
        chosen = {[](http::Request&, http::Response& r) { r.Write(500, ""); }, false};
      }
      bool ran = true;
      if (!chosen.blocking) {
        self->runHandler(chosen.run, req, resp, handler_where);
      } else {
        // The job refers to req, resp and chosen in this coroutine, which stays suspended until
        // OnWorker is done with it.
        std::function<void()> handle = [&] { self->runHandler(chosen.run, req, resp, handler_where); };
        ran = co_await OnWorker(self->rt, std::move(handle), true);
      }
      if (!ran) {
        if (opt.log) opt.log->Warn("http: worker queue full, refusing {} {} from {}", req.method, req.path, remote);
        // The handler has not run in this case, so the 503 replaces no work that was already done.
        co_await self->writeSimple(stream, *deadline, 503, "503 Service Unavailable");
        break;
      }

      if (resp.deferred) {
        // The connection waits for the answer holding no worker.
        auto deferred = std::move(resp.deferred);
        resp = co_await awaitAnswer(std::move(deferred));
      }

      // Both conditions are needed: an ordinary request to an upgrade route falls through and gets
      // resp as a normal HTTP answer.
      if (resp.upgrade && ws::is_upgrade(parser->get())) {
        // Must come before the move below, or the watchdog would be left with a pointer into a
        // stream that has been moved from.
        deadline->Release();
        auto [ws_ec, conn] = co_await websocket::Accept(std::move(stream), parser->get(), remote, opt.ws, self->rt);
        if (ws_ec) {
          self->info("http: websocket handshake error from " + remote + ": " + ws_ec.message());
          co_return;
        }
        resp.upgrade(conn);
        co_return;
      }

      // What the client asked for. writeStream may turn it to false when only closing the
      // connection can mark the end of the body.
      bool keep_alive = parser->get().keep_alive();
      const bool head_only = req.method == "HEAD";
      boost::system::error_code write_ec;
      std::uint64_t sent = 0;
      if (resp.stream) {
        write_ec = co_await self->writeStream(stream, *deadline, resp, keep_alive, head_only, head.version(), sent,
                                              broken);
      } else if (!resp.file_path.empty()) {
        auto result = co_await self->writeFile(stream, *deadline, resp, keep_alive, head_only, sent);
        if (!result) {
          // The handler's callback hears of the failure, with no bytes sent, before the 500 goes
          // out in place of the file.
          if (resp.on_sent) resp.on_sent(0, false);
          co_await self->writeSimple(stream, *deadline, 500, "500 Internal Server Error");
          break;
        }
        write_ec = *result;
      } else {
        // Taken before writeString moves the body away; afterwards the size would be lost.
        const std::uint64_t size = resp.body.size();
        write_ec = co_await self->writeString(stream, *deadline, resp, keep_alive, head_only);
        if (!write_ec && !head_only) sent = size;
      }
      if (resp.on_sent) resp.on_sent(sent, !write_ec);
      // After a failed write the peer may hold part of an answer, so another one on the same
      // connection could not be told apart from it.
      if (write_ec || !keep_alive) break;
    }
    if (broken) {
      // No TLS close_notify and no FIN after a broken body: the peer sees a reset.
      boost::system::error_code ec;
      auto& socket = beast::get_lowest_layer(stream).socket();
      socket.set_option(asio::socket_base::linger(true, 0), ec);
      socket.close(ec);
      co_return;
    }
    // Orderly end of the connection.
    deadline->After(std::chrono::seconds(5));
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      co_await stream.async_shutdown(kNoThrow);
    }
    boost::system::error_code ec;
    // Closes only the sending side, after any TLS shutdown, since that still has to write to the
    // socket. The error is ignored because the peer may have gone first.
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ec);
  }
};

HttpServer::HttpServer(Runtime& runtime, HttpServerOptions options, http::Handler handler)
    : HttpServer(runtime, std::move(options), http::Resolver([h = std::move(handler)](http::Request&) {
                   // A single handler serves all requests and is marked as blocking, so it runs on
                   // the worker pool and may take its time.
                   return http::Resolved{h, true};
                 })) {}

HttpServer::HttpServer(Runtime& runtime, HttpServerOptions options, http::Resolver resolver)
    : impl_(std::make_shared<Impl>(runtime, std::move(options), std::move(resolver))) {}

// Stop closes only the listener. Sessions already running carry on after the destructor, each
// holding the Impl.
HttpServer::~HttpServer() { Stop(); }

Error HttpServer::Start() {
  Impl& s = *impl_;
  // Setting either option turns TLS on, so a certificate without its key is an error and not a
  // quiet fall back to plain HTTP.
  if (!s.opt.tls_cert.empty() || !s.opt.tls_key.empty()) {
    s.tls.emplace(asio::ssl::context::tls_server);
    // With the older protocols switched off, TLS 1.2 is the lowest version a client can use.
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
    // With no host given, one IPv6 socket serves both families, which is why v6_only is switched
    // off further down.
    ep = tcp::endpoint(tcp::v6(), s.opt.port);
  } else {
    tcp::resolver resolver(s.rt.Io());
    auto results = resolver.resolve(s.opt.host, std::to_string(s.opt.port), tcp::resolver::passive, ec);
    if (ec || results.empty()) return Errorf("listen tcp {}:{}: {}", s.opt.host, s.opt.port, ec.message());
    // Only the first resolved address is used, even when the name has several.
    ep = results.begin()->endpoint();
  }
  s.acceptor.open(ep.protocol(), ec);
  if (ec && s.opt.host.empty()) {  // no IPv6 on this host: all IPv4 interfaces
    ep = tcp::endpoint(tcp::v4(), s.opt.port);
    ec.clear();
    s.acceptor.open(ep.protocol(), ec);
  }
  // Each step runs only if the ones before it succeeded, so ec keeps the first failure for the
  // message. The options have to be set before bind to take effect on it.
  if (!ec) s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && ep.protocol() == tcp::v6()) s.acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) s.acceptor.bind(ep, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    // Closes the acceptor again, so that a failed Start leaves no socket open.
    s.acceptor.close(ignored);
    return Errorf("listen tcp {}:{}: {}", s.opt.host, s.opt.port, ec.message());
  }
  // Read back from the socket, because port 0 in the options lets the system choose one. It is
  // stored before the accept loop starts.
  s.port = s.acceptor.local_endpoint().port();
  asio::co_spawn(s.acceptor.get_executor(), Impl::acceptLoop(impl_), asio::detached);
  return {};
}

std::uint16_t HttpServer::Port() const { return impl_->port; }

void HttpServer::Stop() {
  auto impl = impl_;
  // The acceptor must not be used from two threads at once, so it is closed on the strand where
  // the accept loop runs. The captured pointer keeps it alive if that happens after the server is
  // destroyed, and closing it twice is harmless.
  asio::dispatch(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
}

}  // namespace tavri::toolkit::net
