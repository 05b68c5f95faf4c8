/*
 * Serves one canned HTTP/1.1 answer from Beast coroutines. Start binds the listener, queues
 * acceptLoop and only then launches the threads that run the io_context. Each accepted socket
 * becomes a session on its own strand, which reads a request, compares it with the configured path
 * and writes the answer until the connection ends. The sessions share the reply through a pointer
 * to Impl and only read it, so no lock guards it. Stop halts the io_context and joins the threads
 * before it closes the acceptor.
 */
#include "baseline_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <optional>
#include <thread>

namespace tavri::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Our server formats the date per response; the floor does the same work.
std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form fills our own tm; sessions on several threads may format a date at once.
  gmtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

}  // namespace

// Coroutines hold a plain pointer: the io_context they live in is a member,
// so its destruction ends them before the Impl goes.
struct BaselineServer::Impl {
  Impl(unsigned n, BaselineReply r)
      : threads_wanted(n == 0 ? 1 : n), reply(std::move(r)), acceptor(io) {}

  unsigned threads_wanted;
  BaselineReply reply;
  // Members die in reverse order: the acceptor goes while its io_context exists, and suspended
  // sessions end with io while the reply they reference still stands.
  asio::io_context io;
  tcp::acceptor acceptor;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;

  static asio::awaitable<void> acceptLoop(Impl* self) {
    for (;;) {
      auto [ec, socket] =
          co_await self->acceptor.async_accept(asio::make_strand(self->io), kNoThrow);
      if (ec) {
        if (!self->acceptor.is_open()) co_return;
        continue;
      }
      auto ex = socket.get_executor();
      asio::co_spawn(ex, session(self, beast::tcp_stream(std::move(socket))), asio::detached);
    }
  }

  static asio::awaitable<void> session(Impl* self, beast::tcp_stream stream) {
    const BaselineReply& r = self->reply;
    // Lives across requests because a read may take in bytes of the next pipelined request.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, kNoThrow);
      if (ec) break;
      const bool found = req.method() == bhttp::verb::get && req.target() == r.path;
      bhttp::response<bhttp::string_body> res{
          found ? static_cast<bhttp::status>(r.status) : bhttp::status::not_found, 11};
      if (found) {
        if (!r.reason.empty()) res.reason(r.reason);
        // insert, unlike set, keeps repeated names, so two headers with the same name are both
        // sent.
        for (const auto& [k, v] : r.headers) res.insert(k, v);
        res.body() = r.body;
      }
      res.set(bhttp::field::date, httpDate());
      res.keep_alive(req.keep_alive());
      // Derives Content-Length from the body, so it has to follow the body assignment.
      res.prepare_payload();
      auto [wec, wn] = co_await bhttp::async_write(stream, res, kNoThrow);
      if (wec || !req.keep_alive()) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
};

BaselineServer::BaselineServer(unsigned io_threads, BaselineReply reply)
    : impl_(std::make_unique<Impl>(io_threads, std::move(reply))) {}

BaselineServer::~BaselineServer() {
  Stop();
}

std::uint16_t BaselineServer::Start() {
  Impl& s = *impl_;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  s.acceptor.open(ep.protocol());
  s.acceptor.set_option(asio::socket_base::reuse_address(true));
  s.acceptor.bind(ep);
  s.acceptor.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(s.io, Impl::acceptLoop(impl_.get()), asio::detached);
  s.guard.emplace(s.io.get_executor());
  for (unsigned i = 0; i < s.threads_wanted; ++i) s.threads.emplace_back([&s] { s.io.run(); });
  return s.acceptor.local_endpoint().port();
}

void BaselineServer::Stop() {
  Impl& s = *impl_;
  // Makes a second call a no-op, which the destructor relies on after an explicit Stop.
  if (s.threads.empty()) return;
  s.guard.reset();
  s.io.stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  boost::system::error_code ignored;
  s.acceptor.close(ignored);
}

}  // namespace tavri::bench
