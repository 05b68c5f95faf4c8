// Event fan-out: the event server on its HTTP server, many WebSocket clients
// (Beast, in this process, on their own io_context), a paced stream of device
// events carrying their send time, and the delivery latency every healthy
// client sees. Each round runs once with every client reading and once with
// one client that completes the handshake and never reads, so the two can be
// compared on the same machine at the same moment.
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "framework/event/server.hpp"
#include "toolkit/http/router.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/net/http_server.hpp"
#include "toolkit/net/runtime.hpp"
#include "wire/binme_message.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr const char* kPath = "/api/v1/events";

struct Options {
  int clients = 100;  // with the stalled one, when it is present
  int events = 10000;
  int rate = 500;  // events per second; 0 sends as fast as the sender can
  int rounds = 3;
  int client_threads = 1;
  bool quickack = false;        // clients acknowledge every read at once (diagnostic)
  bool server_nodelay = false;  // TCP_NODELAY on the server's sockets (diagnostic)
  unsigned io_threads = 2;      // the service's default
  unsigned workers = 8;
};

std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const int v = std::atoi(argv[++i]);
    if (v < 0) return std::nullopt;
    if (a == "--clients")
      o.clients = v;
    else if (a == "--events")
      o.events = v;
    else if (a == "--rate")
      o.rate = v;
    else if (a == "--rounds")
      o.rounds = v;
    else if (a == "--client-threads")
      o.client_threads = v;
    else if (a == "--quickack")
      o.quickack = v != 0;
    else if (a == "--server-nodelay")
      o.server_nodelay = v != 0;
    else if (a == "--io")
      o.io_threads = unsigned(v);
    else if (a == "--workers")
      o.workers = unsigned(v);
    else
      return std::nullopt;
  }
  if (o.clients < 2 || o.events < 1 || o.rounds < 1 || o.client_threads < 1) return std::nullopt;
  return o;
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Keeps the event server's log lines with the index of the event being sent
// when each was written, so a disconnect can be placed in the stream.
class CaptureSink : public tavri::toolkit::Sink {
 public:
  explicit CaptureSink(const std::atomic<int>& current) : current_(current) {}
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(current_.load(), std::string(line));
  }
  std::vector<std::pair<int, std::string>> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  const std::atomic<int>& current_;
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> lines_;
};

// One client. Written by its coroutine, read by main once `done` is set.
struct Client {
  bool stalled = false;
  std::atomic<bool> connected{false};
  std::atomic<bool> drain{false};  // the stalled client may start reading
  std::atomic<bool> done{false};
  std::vector<std::int64_t> latency_ns;
  int received = 0;
  bool in_order = true;
  bool format_ok = true;
  int last_seq = -1;
  std::string end;
};

// The number after `"key":` in the JSON text, or nullopt.
std::optional<std::int64_t> numberAfter(std::string_view text, std::string_view key) {
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const char* p = text.data() + at + key.size();
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(p, text.data() + text.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

struct Decoded {
  std::int64_t seq = -1;
  std::int64_t sent_ns = 0;
};

// Walks the two binme segments to the body and reads seq and send time from
// its JSON without a full parse, so the client costs little per event.
std::optional<Decoded> decode(std::span<const std::uint8_t> data, bool full_check) {
  if (full_check) {
    auto msg = tavri::wire::binme::CreateMessage(data);
    if (!msg) return std::nullopt;
    const auto* event = msg->Header().Get("event");
    if (!event || *event != tavri::framework::events::kDeviceUpdated) return std::nullopt;
  }
  std::size_t off = 0;
  for (int i = 0; i < 2; ++i) {
    if (data.size() < off + tavri::wire::binme::kSegmentHeaderSize) return std::nullopt;
    const std::uint8_t type = data[off];
    const bool compressed = data[off + 2] != 0;
    const std::uint32_t len = std::uint32_t(data[off + 4]) << 24 |
                              std::uint32_t(data[off + 5]) << 16 |
                              std::uint32_t(data[off + 6]) << 8 | data[off + 7];
    off += tavri::wire::binme::kSegmentHeaderSize;
    if (data.size() < off + len || compressed) return std::nullopt;
    if (type == tavri::wire::binme::kTypeBody) {
      std::string_view body(reinterpret_cast<const char*>(data.data() + off), len);
      auto seq = numberAfter(body, "\"seq\":");
      auto sent = numberAfter(body, "\"sent_ns\":");
      if (!seq || !sent) return std::nullopt;
      return Decoded{*seq, *sent};
    }
    off += len;
  }
  return std::nullopt;
}

asio::awaitable<bool> openSocket(bws::stream<beast::tcp_stream>& ws, std::uint16_t port,
                                 Client& c) {
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  auto [ec] = co_await beast::get_lowest_layer(ws).async_connect(ep, kNoThrow);
  if (!ec) {
    auto [hec] = co_await ws.async_handshake(fmt::format("127.0.0.1:{}", port), kPath, kNoThrow);
    ec = hec;
  }
  if (ec) {
    c.end = "connect: " + ec.message();
    c.done = true;
    co_return false;
  }
  c.connected = true;
  co_return true;
}

// Reads events until the last one, an error, or (draining) a quiet second.
asio::awaitable<void> readEvents(bws::stream<beast::tcp_stream>& ws, Client& c, int total,
                                 bool quickack) {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buf, kNoThrow);
    const std::int64_t at = nowNs();
    if (quickack) {
      // Linux leaves quick-ack mode on its own, so it is set again after every read.
      int one = 1;
      ::setsockopt(beast::get_lowest_layer(ws).socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK,
                   &one, sizeof one);
    }
    if (ec) {
      c.end = ec == bws::error::closed ? "closed by server (close frame)" : ec.message();
      break;
    }
    const auto bytes = buf.cdata();
    auto d = decode({static_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                    c.received % 1000 == 0);
    buf.consume(buf.size());
    if (!d) {
      c.format_ok = false;
      continue;
    }
    if (d->seq != c.last_seq + 1) c.in_order = false;
    c.last_seq = int(d->seq);
    ++c.received;
    if (!c.stalled) c.latency_ns.push_back(at - d->sent_ns);
    if (d->seq == total - 1) {
      c.end = "complete";
      break;
    }
  }
}

// Shares the client with main so that a client still running when its phase
// ends (it never got the last event) stays valid.
asio::awaitable<void> runClient(std::shared_ptr<Client> owner, std::uint16_t port, int total,
                                bool quickack) {
  Client& c = *owner;
  bws::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
  if (!co_await openSocket(ws, port, c)) co_return;
  if (c.stalled) {
    // Holds the connection without reading until told to look at what is left.
    asio::steady_timer wait(ws.get_executor());
    while (!c.drain) {
      wait.expires_after(5ms);
      co_await wait.async_wait(kNoThrow);
    }
    bws::stream_base::timeout t{};
    t.handshake_timeout = 5s;
    t.idle_timeout = 1s;
    t.keep_alive_pings = false;
    ws.set_option(t);
  }
  co_await readEvents(ws, c, total, quickack);
  c.done = true;
  if (ws.is_open()) co_await ws.async_close(bws::close_code::normal, kNoThrow);
}

// Sets TCP_NODELAY on the server's side of every connection to `port`: the
// server is in this process, so its sockets are among our descriptors (the
// listener has no peer and is skipped). Returns how many were set.
int serverNoDelay(std::uint16_t port) {
  int set = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != port) continue;
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) ++set;
  }
  return set;
}

// Polls until ready or the deadline (a bound so that a lost client cannot
// hang the run; what it missed is reported, not asserted).
template <class F>
bool waitUntil(F ready, Clock::time_point deadline) {
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

double pct(const std::vector<std::int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const std::size_t i = std::min(sorted.size() - 1, std::size_t(p / 100.0 * double(sorted.size())));
  return double(sorted[i]) / 1e3;
}

// A typical device record (about 400 bytes of JSON) with the sequence number
// and send time first, where the clients look for them.
nlohmann::ordered_json devicePayload() {
  return nlohmann::ordered_json{{"seq", 0},
                                {"sent_ns", 0},
                                {"id", "6f1c2a9e-3b7d-4e0a-9c51-2d8e4f7a1b63"},
                                {"name", "Lobby ceiling speaker 12"},
                                {"model", "Port Pro"},
                                {"platform", "TPL-PORT"},
                                {"mac", "00:1a:2b:3c:4d:5e"},
                                {"ip", "192.168.1.20"},
                                {"firmware", "4.1.13.2047"},
                                {"hw_type", "0123456789abcdef-port-pro"},
                                {"state", "ADOPTED"},
                                {"online", true},
                                {"group_id", "a3b9c2d1-7e6f-4a5b-8c9d-0e1f2a3b4c5d"},
                                {"space_id", "b4c0d3e2-8f70-4b6c-9dae-1f2a3b4c5d6e"},
                                {"volume", 35},
                                {"muted", false},
                                {"uptime", 123456},
                                {"last_seen", "2026-12-15T03:44:44Z"}};
}

struct PhaseResult {
  std::string name;
  std::vector<std::int64_t> latency_ns;  // every healthy delivery, sorted
  std::vector<double> client_p99_us;
  int healthy = 0, complete = 0, in_order = 0, min_received = 0, max_received = 0;
  bool format_ok = true;
  std::vector<std::string> incomplete;
  std::vector<std::int64_t> send_call_ns;  // duration of each SendBinme call, sorted
  double send_seconds = 0;
  // The stalled client, when present.
  std::optional<int> overflow_at, removed_at;
  int send_failures_logged = 0;
  int stalled_received = -1, stalled_last_seq = -1;
  std::string stalled_end;
  int nodelay_sockets = -1;
};

PhaseResult runPhase(const Options& o, bool with_stalled, std::uint16_t port,
                     tavri::framework::EventServer& events, CaptureSink& sink,
                     std::atomic<int>& current, asio::io_context& io) {
  PhaseResult r;
  r.name = with_stalled ? "with stalled client" : "all clients reading";
  const int healthy = o.clients - 1;
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < healthy + (with_stalled ? 1 : 0); ++i) {
    auto c = std::make_shared<Client>();
    c->stalled = with_stalled && i == healthy;
    c->latency_ns.reserve(std::size_t(o.events));
    asio::co_spawn(asio::make_strand(io), runClient(c, port, o.events, o.quickack && !c->stalled),
                   asio::detached);
    clients.push_back(std::move(c));
  }
  const std::size_t want = clients.size();
  waitUntil([&] { return events.Clients().size() == want; }, Clock::now() + 30s);
  if (o.server_nodelay) r.nodelay_sockets = serverNoDelay(port);
  sink.Take();
  current = -1;

  auto payload = devicePayload();
  r.send_call_ns.reserve(std::size_t(o.events));
  const auto start = Clock::now();
  const auto step = o.rate > 0 ? std::chrono::nanoseconds(1'000'000'000LL / o.rate) : 0ns;
  for (int i = 0; i < o.events; ++i) {
    if (o.rate > 0) std::this_thread::sleep_until(start + step * i);
    current = i;
    const std::int64_t t0 = nowNs();
    payload["seq"] = i;
    payload["sent_ns"] = t0;
    events.SendBinme(tavri::framework::events::kDeviceUpdated, payload);
    r.send_call_ns.push_back(nowNs() - t0);
  }
  r.send_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  current = o.events;

  const auto settle = Clock::now() + 60s;
  for (auto& c : clients) {
    if (!c->stalled) waitUntil([&] { return c->done.load(); }, settle);
  }
  for (auto& c : clients) c->drain = true;
  const auto drained = Clock::now() + 30s;
  for (auto& c : clients) waitUntil([&] { return c->done.load(); }, drained);
  waitUntil([&] { return events.Clients().empty(); }, Clock::now() + 30s);

  for (const auto& [index, line] : sink.Take()) {
    if (line.find("cannot keep up") != std::string::npos && !r.overflow_at) r.overflow_at = index;
    if (line.find("writing message to client") != std::string::npos) ++r.send_failures_logged;
    // The server logs the end of each read loop as it removes the client;
    // the reading clients leave with a normal close (1000).
    if (line.find("reading ws msg") != std::string::npos &&
        line.find("close 1000") == std::string::npos && !r.removed_at) {
      r.removed_at = index;
    }
  }

  r.healthy = healthy;
  r.min_received = o.events;
  for (auto& c : clients) {
    if (c->stalled) {
      r.stalled_received = c->received;
      r.stalled_last_seq = c->last_seq;
      r.stalled_end = c->end;
      continue;
    }
    r.min_received = std::min(r.min_received, c->received);
    r.max_received = std::max(r.max_received, c->received);
    if (c->received == o.events) ++r.complete;
    if (c->in_order) ++r.in_order;
    if (!c->format_ok) r.format_ok = false;
    if (c->end != "complete") r.incomplete.push_back(c->end);
    std::sort(c->latency_ns.begin(), c->latency_ns.end());
    r.client_p99_us.push_back(pct(c->latency_ns, 99));
    r.latency_ns.insert(r.latency_ns.end(), c->latency_ns.begin(), c->latency_ns.end());
  }
  std::sort(r.latency_ns.begin(), r.latency_ns.end());
  std::sort(r.send_call_ns.begin(), r.send_call_ns.end());
  std::sort(r.client_p99_us.begin(), r.client_p99_us.end());
  return r;
}

void print(const PhaseResult& r, const Options& o) {
  const auto& l = r.latency_ns;
  std::printf("  %-20s delivery p50 %7.0f us  p99 %7.0f us  p99.9 %7.0f us  max %7.0f us\n",
              r.name.c_str(), pct(l, 50), pct(l, 99), pct(l, 99.9),
              l.empty() ? 0.0 : double(l.back()) / 1e3);
  std::printf("  %-20s per-client p99: best %.0f us, median %.0f us, worst %.0f us\n", "",
              r.client_p99_us.empty() ? 0 : r.client_p99_us.front(),
              r.client_p99_us.empty() ? 0 : r.client_p99_us[r.client_p99_us.size() / 2],
              r.client_p99_us.empty() ? 0 : r.client_p99_us.back());
  std::printf(
      "  %-20s %d healthy clients: %d received all %d events, %d in order, received "
      "min %d max %d, frames decoded: %s\n",
      "", r.healthy, r.complete, o.events, r.in_order, r.min_received, r.max_received,
      r.format_ok ? "all" : "SOME FAILED");
  for (const auto& why : r.incomplete)
    std::printf("  %-20s a client ended early: %s\n", "", why.c_str());
  if (r.nodelay_sockets >= 0) {
    std::printf("  %-20s TCP_NODELAY set on %d server-side sockets\n", "", r.nodelay_sockets);
  }
  const auto& s = r.send_call_ns;
  std::printf("  %-20s SendBinme call p50 %.1f us  p99 %.1f us  max %.0f us; %d events in %.2f s\n",
              "", pct(s, 50), pct(s, 99), s.empty() ? 0.0 : double(s.back()) / 1e3, o.events,
              r.send_seconds);
  if (r.stalled_received >= 0) {
    std::printf(
        "  %-20s stalled client: queue overflow logged while sending event %s; removed "
        "from the table at event %s; %d send failures logged; it had %d events in its "
        "socket (last seq %d), then: %s\n",
        "", r.overflow_at ? std::to_string(*r.overflow_at).c_str() : "(none)",
        r.removed_at ? std::to_string(*r.removed_at).c_str() : "(after the last)",
        r.send_failures_logged, r.stalled_received, r.stalled_last_seq, r.stalled_end.c_str());
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parseArgs(argc, argv);
  if (!parsed) {
    std::fprintf(
        stderr,
        "usage: broadcast_bench [--clients N] [--events N] [--rate per-second|0] "
        "[--rounds N] [--client-threads N] [--quickack 0|1] [--server-nodelay 0|1] [--io N] "
        "[--workers N]\n");
    return 2;
  }
  const Options o = *parsed;

  std::atomic<int> current{-1};
  auto sink = std::make_shared<CaptureSink>(current);
  auto log = std::make_shared<tavri::toolkit::Logger>(
      "events", tavri::toolkit::Level::Info,
      std::vector<std::shared_ptr<tavri::toolkit::Sink>>{sink});
  tavri::framework::EventServer events(log);
  tavri::toolkit::http::Router router;
  router.GET(kPath, [&events](tavri::toolkit::http::Context& c) {
    if (tavri::Error err = events.Upgrade(c)) {
      if (!c.Resp.written) c.InternalError(err);
    }
  });

  tavri::toolkit::net::Runtime runtime(o.io_threads, o.workers);
  tavri::toolkit::net::HttpServerOptions opt;
  opt.host = "127.0.0.1";
  opt.log = log;
  tavri::toolkit::net::HttpServer server(runtime, opt, router.AsHandler());
  if (auto err = server.Start()) {
    std::fprintf(stderr, "start: %s\n", err.Text().c_str());
    return 1;
  }

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> client_threads;
  for (int i = 0; i < o.client_threads; ++i) client_threads.emplace_back([&io] { io.run(); });

  auto sample = devicePayload();
  sample["seq"] = o.events - 1;
  sample["sent_ns"] = nowNs();
  std::printf(
      "%d events of %zu JSON bytes at %s, %d clients (%d reading + 1 stalled, or %d "
      "reading), per-connection queue %zu frames / %zu bytes; server %u I/O threads, %u workers; "
      "clients on %d thread(s) in this process\n\n",
      o.events, sample.dump().size(), o.rate ? fmt::format("{}/s", o.rate).c_str() : "full speed",
      o.clients, o.clients - 1, o.clients - 1, opt.ws.queue_frames, opt.ws.queue_bytes, o.io_threads, o.workers,
      o.client_threads);

  std::vector<PhaseResult> all;
  for (int round = 0; round < o.rounds; ++round) {
    std::printf("round %d\n", round + 1);
    // Alternate which goes first, so warming up favours neither.
    for (bool stalled : {round % 2 == 1, round % 2 == 0}) {
      all.push_back(runPhase(o, stalled, server.Port(), events, *sink, current, io));
      print(all.back(), o);
      std::fflush(stdout);
    }
  }

  std::printf("\nmedians over %d rounds (delivery latency to the reading clients)\n", o.rounds);
  for (bool stalled : {false, true}) {
    std::vector<double> p50, p99, mx;
    for (const auto& r : all) {
      if ((r.stalled_received >= 0) != stalled) continue;
      p50.push_back(pct(r.latency_ns, 50));
      p99.push_back(pct(r.latency_ns, 99));
      mx.push_back(r.latency_ns.empty() ? 0 : double(r.latency_ns.back()) / 1e3);
    }
    std::printf("  %-20s p50 %7.0f us  p99 %7.0f us  max %7.0f us\n",
                stalled ? "with stalled client" : "all clients reading", median(p50), median(p99),
                median(mx));
  }

  guard.reset();
  for (auto& t : client_threads) t.join();
  server.Stop();
  runtime.Stop();
  return 0;
}
