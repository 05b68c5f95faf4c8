// Round trips through the console core link: 1, 16 and 128 callers send
// requests through one `Velmo` IPC socket to console-sim and wait for each
// answer. Beside it, in the same run, the bare cost of a WebSocket round trip
// on this machine: as many Beast clients, one connection each, sending the
// same frame to a Beast echo server.
//
//   ipc_bench [--seconds 3] [--console-sim PATH]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "framework/app/event_registry.hpp"
#include "framework/console/velmo.hpp"
#include "framework/core/core.hpp"
#include "toolkit/net/runtime.hpp"
#include "wire/dcpv4_message.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Figures {
  double per_second = 0;
  double p50_us = 0, p99_us = 0;
};

// Runs `callers` threads for `seconds`, each calling `once` (one round trip)
// until the time is up; latencies of every call.
template <class MakeCaller>
Figures measure(int callers, double seconds, MakeCaller make_caller) {
  // One latency list per caller: thread c appends only to lat[c], so no lock disturbs the timing,
  // and the lists are merged after the join.
  std::vector<std::vector<double>> lat(callers);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false}, stop{false};
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      // Built inside the thread and before the start signal, so connecting and handshaking never
      // count towards a call's latency.
      auto once = make_caller(c);
      while (!go) std::this_thread::yield();
      while (!stop) {
        const auto t0 = Clock::now();
        // A failed round trip ends this caller and is not recorded.
        if (!once()) return;
        lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  // Read after the joins, because calls still in flight when `stop` was set are counted too and
  // their time belongs in the divisor.
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  if (all.empty()) return f;
  f.per_second = double(all.size()) / took;
  // Indexes into the sorted latencies: 1000 samples give entry 500 for p50 and entry 990 for p99.
  f.p50_us = all[all.size() / 2];
  f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

// console-sim on ports of its own; its pid and ports.
struct Sim {
  pid_t pid = -1;
  std::string port, grpc;
  // Starts the simulator and blocks until it reports its ports. If the pipe, fork or exec fails,
  // or the output ends early, `port` stays empty, and main checks that.
  explicit Sim(const std::string& path) {
    int out[2];
    if (pipe(out) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      // Port 0 asks for free ports, which is why the real numbers must be read back from the ready
      // line.
      execl(path.c_str(), path.c_str(), "--port", "0", "--grpc-port", "0", "--control-port", "0", nullptr);
      // _exit rather than exit: the forked child must not flush the parent's stdio buffers or run
      // its exit handlers.
      _exit(127);
    }
    // Without this the parent would hold a write end itself, and fgets would never see end of file
    // if the child died before its ready line.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[256];
    while (f && fgets(line, sizeof line, f)) {
      unsigned p = 0, g = 0, c = 0;
      if (const char* at = strstr(line, "ready port="); at && sscanf(at, "ready port=%u grpc=%u control=%u", &p, &g, &c) == 3) {
        port = std::to_string(p);
        grpc = std::to_string(g);
        break;
      }
    }
  }
  ~Sim() {
    // The test matters beyond tidiness: pid is -1 if no child was made, and kill(-1) signals every
    // process we may signal. waitpid then reaps the child.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// A Beast echo server on its own threads.
class Echo {
 public:
  Echo() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // Queued before the threads start, so run() finds pending work and does not return at once.
    accept();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Echo() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  unsigned short Port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      // The handlers share ownership of the stream. When one returns without starting another
      // operation, the last reference goes and the connection closes.
      auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(s));
      ws->async_accept([this, ws](beast::error_code ec) {
        if (!ec) echo(ws, std::make_shared<beast::flat_buffer>());
      });
      accept();
    });
  }
  // Each connection is a single chain of read, write, read, so its handlers never overlap although
  // two threads run the context and no strand is used.
  void echo(std::shared_ptr<websocket::stream<tcp::socket>> ws, std::shared_ptr<beast::flat_buffer> buf) {
    ws->async_read(*buf, [this, ws, buf](beast::error_code ec, std::size_t) {
      if (ec) return;
      ws->binary(true);
      ws->async_write(buf->data(), [this, ws, buf](beast::error_code ec, std::size_t) {
        if (ec) return;
        // The write sends straight from this buffer, so it is emptied only once the write is done.
        // Otherwise the next echo would carry the previous message as well.
        buf->consume(buf->size());
        echo(ws, buf);
      });
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// Encoded once and reused by the echo clients, so their side pays for transport alone, while
// `call` in main builds and encodes a fresh request each time.
std::string requestFrame() {
  auto req = tavri::wire::dcpv4::Request::New("sendBenchEmail");
  req.SetPayload(tavri::wire::Json::object());
  const auto bytes = req.Message().Binme().Build().Value();
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  std::string sim_path = TAVRI_CONSOLE_SIM;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
    if (flag == "--console-sim") sim_path = argv[i + 1];
  }

  // Declared before the link, so it is destroyed after it and the simulator outlives the client.
  Sim sim(sim_path);
  if (sim.port.empty()) {
    std::cerr << "ipc_bench: console-sim did not start (" << sim_path << ")\n";
    return 1;
  }
  auto config = tavri::toolkit::Config::Parse(R"({"log": {"level": "error", "folder": "/nonexistent"},
    "manifest": {"name": "tavri-play"},
    "velmo": {"host": "127.0.0.1:)" + sim.port + R"(", "grpcAddress": "127.0.0.1:)" + sim.grpc + R"("}})");
  tavri::framework::Core core(*config);
  tavri::framework::EventRegistry events;
  tavri::toolkit::net::Runtime runtime({2, 4, 1024, nullptr});
  tavri::framework::console::Velmo velmo(core, events, runtime);
  velmo.Connect();
  auto call = [&velmo] {
    auto req = tavri::wire::dcpv4::Request::New("sendBenchEmail");
    req.SetPayload(tavri::wire::Json::object());
    return velmo.SendDCP4Request(std::move(req))->Wait().Ok();
  };
  // Calls may fail while the link comes up. This allows up to 100 attempts with 100 ms pauses, ten
  // seconds of sleep at most, and stops at the first success.
  for (int i = 0; i < 100 && !call(); ++i) std::this_thread::sleep_for(100ms);

  Echo echo;
  const std::string frame = requestFrame();

  std::printf("%-8s %12s %10s %10s %12s %10s %10s %8s\n", "callers", "ipc req/s", "p50 us", "p99 us", "echo req/s",
              "p50 us", "p99 us", "ratio");
  for (int callers : {1, 16, 128}) {
    // Every caller gets a copy of `call`, but all copies refer to the same velmo, so they contend
    // for one link.
    const Figures ours = measure(callers, seconds, [&](int) { return call; });
    const Figures bare = measure(callers, seconds, [&](int) {
      // A context per client that is never run: the blocking calls below need no run(). The
      // returned closure keeps it alive because the stream refers to it.
      auto io = std::make_shared<asio::io_context>();
      auto ws = std::make_shared<websocket::stream<tcp::socket>>(*io);
      ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), echo.Port()});
      ws->handshake("127.0.0.1", "/");
      ws->binary(true);
      return [io, ws, &frame] {
        beast::error_code ec;
        ws->write(asio::buffer(frame), ec);
        beast::flat_buffer buf;
        if (!ec) ws->read(buf, ec);
        return !ec;
      };
    });
    // The ratio is ours over echo: 20000 against 40000 req/s prints 0.50. It prints 0 if no echo
    // call succeeded.
    std::printf("%-8d %12.0f %10.0f %10.0f %12.0f %10.0f %10.0f %8.2f\n", callers, ours.per_second, ours.p50_us,
                ours.p99_us, bare.per_second, bare.p50_us, bare.p99_us,
                bare.per_second > 0 ? ours.per_second / bare.per_second : 0.0);
  }
  velmo.Disconnect();
  return 0;
}
