// HTTP load on the internal-style server (HttpServer, router, request logger,
// the info handler on the worker pool) beside a minimal Beast server that
// replays the same bytes, both driven by wrk in the same run. The figure that
// matters is the ratio ours/baseline: absolute numbers depend on the machine
// and on wrk sharing its cores.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/info.hpp"
#include "baseline_server.hpp"
#include "framework/http/service.hpp"
#include "toolkit/http/router.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/log/rotating_file.hpp"
#include "toolkit/net/http_server.hpp"
#include "toolkit/net/runtime.hpp"

namespace {

namespace net = tavri::toolkit::net;
namespace http = tavri::toolkit::http;
using tavri::bench::BaselineReply;
using tavri::bench::BaselineServer;

constexpr const char* kPath = "/api/v1/info";

struct Options {
  int duration_s = 10;
  int connections = 50;
  int wrk_threads = 2;
  int rounds = 3;
  unsigned io_threads = 2;  // the service's default
  unsigned workers = 8;     // the service's default
};

void usage() {
  std::fprintf(stderr,
               "usage: http_bench [-d seconds] [-c connections] [-t wrk-threads] [-r rounds] "
               "[--io N] [--workers N]\n");
}

// Flags come in pairs with a positive number. atoi gives 0 for text that is not a number, so "-d
// abc" is refused just like "-c 0", and a trailing flag without a value is refused too.
std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const int v = std::atoi(argv[++i]);
    if (v <= 0) return std::nullopt;
    if (a == "-d")
      o.duration_s = v;
    else if (a == "-c")
      o.connections = v;
    else if (a == "-t")
      o.wrk_threads = v;
    else if (a == "-r")
      o.rounds = v;
    else if (a == "--io")
      o.io_threads = unsigned(v);
    else if (a == "--workers")
      o.workers = unsigned(v);
    else
      return std::nullopt;
  }
  return o;
}

// A whole HTTP/1.1 exchange over a plain socket, so the captured bytes are
// exactly what the server wrote.
std::string fetchRaw(std::uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // Connection: close makes the server end the connection after its answer, which is what ends
    // the read loop below. On a kept-alive connection the last read would block. A failed connect
    // or short write leaves the result empty.
    const std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == ssize_t(req.size())) {
      char buf[16384];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    }
  }
  ::close(fd);
  return out;
}

struct RawReply {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

std::optional<RawReply> parseReply(const std::string& raw) {
  // The first blank line separates the head from the body. Without it, or without an HTTP/1.1
  // status line, there is no usable reply.
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
  RawReply r;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  // getline cuts at the newline only, so the carriage return is still at the end of the line.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Fixed offsets into the status line: in "HTTP/1.1 200 OK" the code starts at index 9 and the
  // reason at 13.
  r.status = std::atoi(line.c_str() + 9);
  // A line such as "HTTP/1.1 200" has 12 characters, and substr(13) would throw on it; the reason
  // then stays empty.
  if (line.size() > 13) r.reason = line.substr(13);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For a value made of spaces alone the search returns npos, and erase then removes the whole
    // value.
    value.erase(0, value.find_first_not_of(' '));
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  r.body = raw.substr(end + 4);
  return r;
}

// What wrk printed, in microseconds and requests per second.
struct WrkFigures {
  double rps = 0;
  std::map<int, double> pct_us;  // 50, 75, 90, 99
  long requests = 0;
  std::string errors;  // socket errors and non-2xx, when wrk reports any
};

// Converts a wrk latency by its suffix. "us" and "ms" also end in "s", so the bare "s" must be
// tested last: "1.25ms" gives 1250 and "2.00s" gives 2000000.
double toMicros(const std::string& text) {
  const double v = std::atof(text.c_str());
  if (text.ends_with("us")) return v;
  if (text.ends_with("ms")) return v * 1e3;
  if (text.ends_with("s")) return v * 1e6;
  return v;
}

// Runs wrk through the shell and picks its figures out of the text. Stderr is merged into the
// output, so a failure to launch wrk shows up in raw_out. Figures that are not found stay at zero.
WrkFigures runWrk(const Options& o, std::uint16_t port, int seconds, std::string* raw_out) {
  const std::string cmd = fmt::format("wrk -t{} -c{} -d{}s --latency http://127.0.0.1:{}{} 2>&1",
                                      o.wrk_threads, o.connections, seconds, port, kPath);
  WrkFigures f;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return f;
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first, second;
    // The first two words are enough to recognise a line: "50% 1.20ms" is a percentile, "523456
    // requests in ..." holds the total in its first word, and "Requests/sec: 52341.10" holds the
    // rate in its second.
    words >> first >> second;
    if (first == "Requests/sec:") f.rps = std::atof(second.c_str());
    if (first == "50%" || first == "75%" || first == "90%" || first == "99%") {
      f.pct_us[std::atoi(first.c_str())] = toMicros(second);
    }
    if (second == "requests") f.requests = std::atol(first.c_str());
    if (first == "Socket" || first == "Non-2xx")
      f.errors += line.substr(line.find_first_not_of(' ')) + "; ";
  }
  if (raw_out) *raw_out = out;
  return f;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle
// pair: 10, 20, 40, 50 gives 30. An empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One server under load with the figures of its rounds. Each median is taken on its own, so the
// p50 and p99 in one summary row may come from different rounds.
struct Target {
  std::string name;
  std::uint16_t port;
  std::vector<WrkFigures> runs;
  double Rps() const {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.rps);
    return median(v);
  }
  double Pct(int p) const {
    std::vector<double> v;
    // at() would throw for a percentile wrk did not print, so a missing one counts as 0.
    for (const auto& r : runs) v.push_back(r.pct_us.count(p) ? r.pct_us.at(p) : 0);
    return median(v);
  }
};

// Drops the lines a server stamps per response, to compare the rest byte for byte.
std::string withoutDate(const std::string& raw) {
  std::string out;
  std::istringstream in(raw);
  for (std::string line; std::getline(in, line);) {
    // getline strips the newline and this puts one back, even after a last line that had none.
    // Both sides of a comparison pass through here, so they gain it alike.
    if (line.rfind("Date:", 0) != 0) out += line + "\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parseArgs(argc, argv);
  if (!parsed) {
    usage();
    return 2;
  }
  const Options o = *parsed;

  // The request logger writes where the service writes: a rotating file.
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("http_bench.{}", ::getpid());
  // The process id in the name keeps concurrent runs out of each other's logs.
  std::filesystem::create_directories(dir);
  auto file = std::make_shared<tavri::toolkit::RotatingFile>(
      (dir / "http.log").string(), tavri::toolkit::RotationPolicy{0, 1, 0});
  auto log = std::make_shared<tavri::toolkit::Logger>(
      "http", tavri::toolkit::Level::Info,
      std::vector<std::shared_ptr<tavri::toolkit::Sink>>{file});
  // Shares the log file with the request logger but takes errors only, so the servers' own
  // lower-level messages do not add to the writes being measured.
  auto quiet = std::make_shared<tavri::toolkit::Logger>(
      "http", tavri::toolkit::Level::Error,
      std::vector<std::shared_ptr<tavri::toolkit::Sink>>{file});

  // The route handlers capture this by reference, so it must outlive the servers that run them.
  const tavri::api::InfoHandlers info(http::RespLogger(log), {});
  http::Router logged;
  logged.Use(tavri::framework::RequestLogger(log, false));
  // The info route runs inline on the I/O thread, as the service registers it.
  logged.SubRouter("/api").Handle("GET", "/v1/info", [&info](http::Context& c) { info.Info(c); }, http::Runs::kInline);
  // Without the request logger, the gap between this router and `logged` is the price of logging
  // one request.
  http::Router bare;
  bare.SubRouter("/api").Handle("GET", "/v1/info", [&info](http::Context& c) { info.Info(c); }, http::Runs::kInline);
  // The same as `logged`, with the handler on the worker pool (the hop every
  // blocking handler pays).
  http::Router pooled;
  pooled.Use(tavri::framework::RequestLogger(log, false));
  pooled.SubRouter("/api").GET("/v1/info", [&info](http::Context& c) { info.Info(c); });

  // Every HttpServer below runs on this one runtime. They do not compete for its threads during a
  // measurement, because wrk loads one target at a time.
  net::Runtime runtime(o.io_threads, o.workers);
  net::HttpServerOptions opt;
  opt.host = "127.0.0.1";
  opt.log = quiet;
  net::HttpServer ours(runtime, opt, logged.AsResolver());
  net::HttpServer ours_bare(runtime, opt, bare.AsResolver());
  net::HttpServer ours_pooled(runtime, opt, pooled.AsResolver());
  if (auto err = ours.Start()) {
    std::fprintf(stderr, "start: %s\n", err.Text().c_str());
    return 1;
  }
  if (auto err = ours_bare.Start()) {
    std::fprintf(stderr, "start: %s\n", err.Text().c_str());
    return 1;
  }
  if (auto err = ours_pooled.Start()) {
    std::fprintf(stderr, "start: %s\n", err.Text().c_str());
    return 1;
  }

  // Taken from the live server before any load. It serves both as the source of the replayed bytes
  // and as the reference for the identity checks below.
  const std::string captured = fetchRaw(ours.Port(), kPath);
  const auto reply = parseReply(captured);
  if (!reply || reply->status != 200) {
    std::fprintf(stderr, "could not capture the info answer:\n%s\n", captured.c_str());
    return 1;
  }
  BaselineReply replay;
  replay.path = kPath;
  replay.status = reply->status;
  replay.reason = reply->reason;
  replay.body = reply->body;
  // The capture was fetched with Connection: close, so replaying such a header would contradict
  // the connections wrk keeps open. Content-Length is left out because the sender derives it from
  // the body.
  for (const auto& [k, v] : reply->headers) {
    // Beast sets these per response, as ours does.
    if (http::EqualFold(k, "Date") || http::EqualFold(k, "Content-Length") ||
        http::EqualFold(k, "Connection")) {
      continue;
    }
    replay.headers.emplace_back(k, v);
  }
  // The same server and router answering the captured bytes without the info
  // handler's work: separates the server's own cost from the handler's.
  http::Router fixed;
  // The handler reads `replay` by reference, so it must stay alive and unchanged while this server
  // runs. The baseline below gets its own copy.
  fixed.SubRouter("/api").Handle(
      "GET", "/v1/info",
      [&replay](http::Context& c) {
        for (const auto& [k, v] : replay.headers) c.Resp.headers.Add(k, v);
        c.Resp.Write(replay.status, replay.body);
      },
      http::Runs::kInline);
  net::HttpServer ours_fixed(runtime, opt, fixed.AsResolver());
  if (auto err = ours_fixed.Start()) {
    std::fprintf(stderr, "start: %s\n", err.Text().c_str());
    return 1;
  }
  // Given as many I/O threads as our runtime, so the ratio does not reflect a different thread
  // count.
  BaselineServer baseline(o.io_threads, replay);
  const std::uint16_t baseline_port = baseline.Start();
  const std::string baseline_raw = fetchRaw(baseline_port, kPath);

  std::printf("captured answer (%zu body bytes):\n%s\n", reply->body.size(),
              captured.substr(0, captured.find("\r\n\r\n")).c_str());
  std::printf("baseline bytes identical apart from Date: %s\n",
              withoutDate(captured) == withoutDate(baseline_raw) ? "yes" : "NO");
  std::printf(
      "fixed-bytes handler identical apart from Date: %s\n\n",
      withoutDate(captured) == withoutDate(fetchRaw(ours_fixed.Port(), kPath)) ? "yes" : "NO");
  std::printf("wrk -t%d -c%d -d%ds --latency, %d rounds; server: %u I/O threads, %u workers\n\n",
              o.wrk_threads, o.connections, o.duration_s, o.rounds, o.io_threads, o.workers);

  // The baseline has to stay first: the ratios below divide by targets[0].
  std::vector<Target> targets = {{"baseline (Beast)", baseline_port, {}},
                                 {"ours (+request logger)", ours.Port(), {}},
                                 {"ours (no logger)", ours_bare.Port(), {}},
                                 {"ours (+logger, on workers)", ours_pooled.Port(), {}},
                                 {"ours (fixed bytes)", ours_fixed.Port(), {}}};
  for (const auto& t : targets)
    std::printf("%-24s http://127.0.0.1:%u%s\n", t.name.c_str(), t.port, kPath);
  std::printf("\n");
  std::fflush(stdout);
  for (auto& t : targets) runWrk(o, t.port, 2, nullptr);  // warm-up: caches, allocator, sockets

  for (int r = 0; r < o.rounds; ++r) {
    // Rotate the order so that drift in the machine's load spreads evenly.
    for (std::size_t k = 0; k < targets.size(); ++k) {
      // Round 0 visits targets 0, 1, 2, 3, 4 and round 1 visits 1, 2, 3, 4, 0. Only the index
      // rotates; the vector keeps its order for the summary.
      Target& t = targets[(k + std::size_t(r)) % targets.size()];
      std::string raw;
      WrkFigures f = runWrk(o, t.port, o.duration_s, &raw);
      // A rate of zero means wrk did not run or printed no rate, so its raw text is shown to
      // explain why.
      if (f.rps == 0) std::printf("wrk output for %s:\n%s\n", t.name.c_str(), raw.c_str());
      std::printf("round %d  %-24s %10.0f req/s  p50 %8.0f us  p99 %8.0f us  %s\n", r + 1,
                  t.name.c_str(), f.rps, f.pct_us[50], f.pct_us[99], f.errors.c_str());
      std::fflush(stdout);
      // Moved only after the printing above, which still reads f.
      t.runs.push_back(std::move(f));
    }
  }

  std::printf("\nmedians over %d rounds\n", o.rounds);
  std::printf("%-24s %10s %9s %9s %9s %9s\n", "server", "req/s", "p50 us", "p75 us", "p90 us",
              "p99 us");
  for (const auto& t : targets) {
    std::printf("%-24s %10.0f %9.0f %9.0f %9.0f %9.0f\n", t.name.c_str(), t.Rps(), t.Pct(50),
                t.Pct(75), t.Pct(90), t.Pct(99));
  }
  const Target& base = targets[0];
  // Throughput above 1 favours our server, while latency above 1 counts against it. 45000 req/s
  // against a baseline of 60000 prints 0.75.
  for (std::size_t i = 1; i < targets.size(); ++i) {
    const Target& t = targets[i];
    std::printf("ratio %-22s / baseline: throughput %.2f, p50 latency %.2f, p99 latency %.2f\n",
                t.name.c_str(), t.Rps() / base.Rps(), t.Pct(50) / base.Pct(50),
                t.Pct(99) / base.Pct(99));
  }

  const std::string after = fetchRaw(ours.Port(), kPath);
  std::printf("\nour server still answers after the load: %s\n",
              after.rfind("HTTP/1.1 200", 0) == 0 ? "yes" : "NO");
  std::error_code ec;
  std::printf("request log written: %ju bytes\n",
              std::uintmax_t(std::filesystem::file_size(dir / "http.log", ec)));

  // The servers stop before the runtime whose threads they use, and the log directory is removed
  // only once nothing handles requests any more.
  ours.Stop();
  ours_bare.Stop();
  ours_pooled.Stop();
  ours_fixed.Stop();
  baseline.Stop();
  runtime.Stop();
  std::filesystem::remove_all(dir, ec);
  return 0;
}
