/*
 * Tests the HTTP server over real loopback connections, using curl, whole raw requests, and a
 * socket that sends a request in pieces. Most tests call start(), which runs a server on the
 * fixture's router and runtime with its log in memory, and then talk to the port it returns. They
 * look at status lines, size and time limits, TLS, a full worker queue and a shortage of
 * descriptors. Tests that need a failing start or a special runtime build their own HttpServer.
 * The last two tests cover the runtime itself: its descriptor limit and its handling of
 * exceptions.
 */
#include "toolkit/net/http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstdio>
#include <future>
#include <thread>

#include "support/capture.hpp"
#include "support/tempdir.hpp"
#include "toolkit/http/router.hpp"
#include "toolkit/websocket/upgrade.hpp"

namespace tavri::toolkit::net {
namespace {


using namespace std::chrono_literals;

std::string raw(std::uint16_t port, const std::string& bytes) { return testing::RawExchange(port, bytes, true); }

// A client socket the test writes to piece by piece.
class Client {
 public:
  // A failed connect does not throw; the outcome is kept for Connected(). Port and address are
  // converted to network byte order, as the socket API demands.
  explicit Client(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(fd_); }
  bool Connected() const { return connected_; }
  // The "!" is there because GCC can still warn about an ignored result when there is only a cast
  // to void.
  void Send(const std::string& bytes) { (void)!write(fd_, bytes.data(), bytes.size()); }
  // Reads until the answer holds `until` or the server closes; gives up after `limit`.
  std::string Read(const std::string& until, std::chrono::milliseconds limit = 5000ms) {
    // Splits the limit into whole seconds and the remaining microseconds: 1500 ms gives 1 and
    // 500000.
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    // The timeout applies to each read() by itself, so the wait starts afresh whenever bytes
    // arrive.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    // With an empty `until` there is no text to stop at, and the loop runs until the server closes
    // or a read times out.
    while (until.empty() || out.find(until) == std::string::npos) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) {
        // read() returns 0 for an orderly close and -1 for a timeout or an error, so
        // ClosedByServer() tells a server that hung up from a test that gave up waiting.
        closed_ = n == 0;
        break;
      }
      out.append(buf, std::size_t(n));
    }
    return out;
  }
  bool ClosedByServer() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

class HttpServerTest : public ::testing::Test {
 protected:
  HttpServerTest() : runtime_(2, 2) {
    router_.GET("/api/v1/info", [](http::Context& c) { c.Raw(200, {{"Content-Type", {"application/json"}}}, R"({"ok":true})"); });
    // The handler supplies a five-byte body on purpose: the answer must announce length 5 and
    // still leave the body out.
    router_.HEAD("/api/v1/info", [](http::Context& c) { c.Raw(200, {}, "12345"); });
    router_.POST("/echo", [](http::Context& c) { c.Raw(200, {}, c.Req.body); });
    router_.GET("/boom", [](http::Context&) { throw std::runtime_error("handler fault"); });
    router_.GET("/peer", [](http::Context& c) { c.Raw(200, {}, c.Req.remote_addr); });
    router_.GET("/empty", [](http::Context& c) { c.Raw(204, {}, ""); });
    // A true result from CheckUpgrade means that the request cannot be upgraded and is answered
    // with 400. Otherwise the callback closes the new connection at once, so a raw exchange with
    // this route comes to an end.
    router_.GET("/ws", [](http::Context& c) {
      if (websocket::CheckUpgrade(c.Req)) return websocket::RefuseUpgrade(c.Resp, 400);
      c.Resp.upgrade = [](std::shared_ptr<websocket::Conn> conn) { conn->Close(1000); };
    });
  }

  // The host argument replaces whatever opt.host held, so a caller that wants another address must
  // pass it here. The port is read back from the running server because callers do not choose one.
  // The check is an EXPECT since gtest's ASSERT macros need a function that returns void.
  std::uint16_t start(HttpServerOptions opt = {}, std::string host = "127.0.0.1") {
    opt.host = std::move(host);
    sink_ = std::make_shared<testing::MemorySink>();
    opt.log = testing::MemoryLogger("http", sink_);
    server_ = std::make_unique<HttpServer>(runtime_, std::move(opt), router_.AsHandler());
    Error err = server_->Start();
    EXPECT_FALSE(err) << err.Text();
    return server_->Port();
  }

  Runtime runtime_;
  http::Router router_;
  std::shared_ptr<testing::MemorySink> sink_;
  // Declared last and so destroyed first, while the runtime and the router it was built from still
  // exist.
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, AnswersCurl) {
  const std::string base = "http://127.0.0.1:" + std::to_string(start());
  EXPECT_EQ(testing::Shell("curl -s " + base + "/api/v1/info"), R"({"ok":true})");
  EXPECT_EQ(testing::Shell("curl -s -o /dev/null -w '%{http_code}' " + base + "/nothing"), "404");
  EXPECT_EQ(testing::Shell("curl -s " + base + "/nothing"), "404 page not found\n");
  EXPECT_EQ(testing::Shell("curl -s -o /dev/null -w '%{http_code}' -X DELETE " + base + "/api/v1/info"), "405");
  // No route registers OPTIONS, so this answer is produced without any of the fixture's handlers.
  EXPECT_EQ(testing::Shell("curl -s -o /dev/null -w '%{http_code}' -X OPTIONS " + base + "/api/v1/info"), "200");
  // Keep-alive: both answers on one connection.
  EXPECT_EQ(testing::Shell("curl -s " + base + "/api/v1/info " + base + "/api/v1/info -w '%{num_connects}'"),
            R"({"ok":true}1{"ok":true}0)");
  // A body above 1024 bytes makes curl ask for 100-continue first.
  EXPECT_EQ(testing::Shell("head -c 3000 /dev/zero | tr '\\0' a | curl -s --data-binary @- " + base + "/echo").size(), 3000u);
  // HEAD: the length of the body, but no body.
  EXPECT_EQ(testing::Shell("curl -s -I " + base + "/api/v1/info | grep -E '^(HTTP|Content-Length)'"),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n");
}

TEST_F(HttpServerTest, RefusesBadAndOversizedRequests) {
  HttpServerOptions opt;
  opt.header_limit = 2048;
  opt.body_limit = 100;
  const std::uint16_t port = start(opt);
  // The sizes sit just beyond the limits or clearly above them: a 4000-byte header against 2048,
  // and a Content-Length of 101 against 100. The chunked body announces no total; its one chunk is
  // hex 80, or 128 bytes, so the limit must also hold while chunks are read. "%zz" is not a valid
  // escape and gives 400, while "%ff%fe" decodes to bytes that merely match no route and gives
  // 404.
  const struct {
    std::string request;
    const char* status_line;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /x HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(4000, 'b') + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'x'), "HTTP/1.1 413 Request Entity Too Large"},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n80\r\n" + std::string(128, 'x') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /boom HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 500 Internal Server Error"},
      {"GET /api/v1/%ff%fe HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    const std::string answer = raw(port, c.request);
    // Only the status line is compared. The failure message is cut to 40 characters because some
    // requests hold thousands of filler bytes.
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line) << c.request.substr(0, 40);
  }
  // The server is still serving after all of that.
  EXPECT_EQ(raw(port, "GET /api/v1/info HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, ServesTlsAndReportsBadFiles) {
  testing::TempDir dir;
  // Makes a self-signed certificate for this run. With -nodes the key is stored unencrypted, so
  // loading it needs no passphrase.
  testing::Shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + (dir / "k.pem") +
     " -out " + (dir / "c.pem") + " 2>/dev/null");
  HttpServerOptions opt;
  opt.tls_cert = dir / "c.pem";
  opt.tls_key = dir / "k.pem";
  const std::string base = "https://127.0.0.1:" + std::to_string(start(opt));
  // -k makes curl accept the self-signed certificate.
  EXPECT_EQ(testing::Shell("curl -sk " + base + "/api/v1/info"), R"({"ok":true})");
  // curl prints 000 as the status when it received no HTTP answer at all.
  EXPECT_EQ(testing::Shell("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(server_->Port()) + "/api/v1/info"), "000")
      << "plain HTTP to the TLS port gets no answer";

  // Built by hand because start() expects success. The key file exists, so the missing certificate
  // alone must cause the error, and its path must be named.
  HttpServerOptions bad;
  bad.host = "127.0.0.1";
  bad.tls_cert = dir / "missing.pem";
  bad.tls_key = dir / "k.pem";
  HttpServer s(runtime_, bad, router_.AsHandler());
  EXPECT_EQ(s.Start().Text().rfind("open " + (dir / "missing.pem") + ": ", 0), 0u);
}

TEST_F(HttpServerTest, PortInUse) {
  const std::uint16_t port = start();
  HttpServerOptions opt;
  opt.host = "127.0.0.1";
  opt.port = port;
  HttpServer second(runtime_, opt, router_.AsHandler());
  // The conflict shows up in the result of Start(), not in the constructor. Only the prefix is
  // compared, as the rest is the reason for the failure.
  EXPECT_EQ(second.Start().Text().rfind("listen tcp 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u);
}

TEST_F(HttpServerTest, AnswersFollowTheProtocolsRules) {
  // Every interface, dual stack: an IPv4 peer is named as IPv4.
  const std::uint16_t port = start({}, "");
  const std::string ws_headers =
      "Host: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  // HTTP forbids Content-Length on 101 and 204 answers, hence the false entries. The two /ws
  // requests differ only in their version: an upgrade needs HTTP/1.1, so the 1.0 request gets a
  // 400 with an ordinary body length.
  const struct {
    std::string request;
    const char* status_line;
    bool has_length;
  } cases[] = {
      {"GET /empty HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 204 No Content", false},
      {"GET /peer HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"GET /ws HTTP/1.0\r\n" + ws_headers, "HTTP/1.1 400 Bad Request", true},
      {"GET /ws HTTP/1.1\r\n" + ws_headers, "HTTP/1.1 101 Switching Protocols", false},
  };
  for (const auto& c : cases) {
    const std::string answer = raw(port, c.request);
    EXPECT_EQ(testing::FirstLine(answer), c.status_line) << c.request.substr(0, 20);
    // Cuts the answer at the blank line so that text in a body cannot pass for a header.
    const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    EXPECT_EQ(head.find("Content-Length") != std::string::npos, c.has_length) << c.request.substr(0, 20);
  }
  const std::string peer = raw(port, "GET /peer HTTP/1.1\r\nHost: a\r\n\r\n");
  // A dual-stack socket sees an IPv4 peer as ::ffff:127.0.0.1. Including the blank line in the
  // search proves that the body begins with the plain IPv4 form.
  EXPECT_NE(peer.find("\r\n\r\n127.0.0.1:"), std::string::npos) << peer;
}

TEST_F(HttpServerTest, HeadersOfAKeptAliveConnectionGetTheShortLimit) {
  HttpServerOptions opt;
  // The two limits lie far apart so that the 10-second read below falls between them. If the idle
  // limit were applied, that read would time out first and ClosedByServer() would be false.
  opt.header_timeout = 300ms;
  opt.idle_timeout = 20s;
  Client c(start(opt));
  ASSERT_TRUE(c.Connected());
  c.Send("GET /api/v1/info HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(c.Read(R"({"ok":true})").find("200 OK"), std::string::npos);
  // The next request begins and stalls: the header limit ends it, not the idle one.
  c.Send("GET /api/v1/info HTTP/1.1\r\nHo");
  const auto begun = std::chrono::steady_clock::now();
  c.Read("", 10s);
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
}

TEST_F(HttpServerTest, BodiesAreCutOnlyWhenTheyStopMoving) {
  HttpServerOptions opt;
  opt.io_timeout = 300ms;
  const std::uint16_t port = start(opt);
  Client slow(port);
  slow.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\n");
  for (char ch : std::string("trickled")) {  // 8 x 100 ms: longer than the limit, but never idle that long
    std::this_thread::sleep_for(100ms);
    slow.Send(std::string(1, ch));
  }
  const std::string answer = slow.Read("trickled");
  EXPECT_EQ(testing::FirstLine(answer), "HTTP/1.1 200 OK");

  Client stalled(port);
  // Sends 4 of the 8 promised bytes and then nothing. The server must close without any answer,
  // and the 10-second read leaves ample room for the 300 ms limit.
  stalled.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\nhalf");
  EXPECT_EQ(stalled.Read("", 10s), "");
  EXPECT_TRUE(stalled.ClosedByServer());
}

TEST_F(HttpServerTest, AFullWorkerQueueAnswers503AndInlineRoutesStillAnswer) {
  // One worker and room for one waiting task: the first request occupies the worker, the second
  // fills the queue, and the third has to be turned away.
  Runtime small(RuntimeOptions{1, 1, 1, nullptr});
  std::promise<void> release;
  // Shared, because both blocked requests wait on the same release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  router_.GET("/block", [&](http::Context& c) {
    ++entered;
    released.wait();
    c.Raw(200, {}, "done");
  });
  router_.Handle("GET", "/inline", [](http::Context& c) { c.Raw(200, {}, "at once"); }, http::Runs::kInline);
  HttpServerOptions opt;
  opt.host = "127.0.0.1";
  HttpServer server(small, opt, router_.AsResolver());
  ASSERT_FALSE(server.Start());
  const std::string block = "GET /block HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  // raw() does not return until the answer is in, so the blocked requests need threads of their
  // own.
  auto first = std::async(std::launch::async, [&] { return raw(server.Port(), block); });
  while (entered == 0) std::this_thread::sleep_for(5ms);
  // Sent only once the first handler is running. Pending() then reaches 2 with one task running
  // and one waiting, which is the state the 503 check depends on.
  auto second = std::async(std::launch::async, [&] { return raw(server.Port(), block); });
  while (small.Pending() < 2) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(testing::FirstLine(raw(server.Port(), block)), "HTTP/1.1 503 Service Unavailable");
  // A handler that does not block needs no worker.
  EXPECT_EQ(testing::FirstLine(raw(server.Port(), "GET /inline HTTP/1.1\r\nHost: a\r\n\r\n")), "HTTP/1.1 200 OK");
  // Lets the first handler finish; the second request then gets the worker and finds the release
  // already set. Both must still be answered normally.
  release.set_value();
  EXPECT_EQ(testing::FirstLine(first.get()), "HTTP/1.1 200 OK");
  EXPECT_EQ(testing::FirstLine(second.get()), "HTTP/1.1 200 OK");
  server.Stop();
  small.Stop();
}

TEST_F(HttpServerTest, AcceptBacksOffWhenOutOfDescriptors) {
  const std::uint16_t port = start();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Another process connects; this one has no descriptor left to accept with.
  FILE* peer = popen(("/usr/bin/python3 -c 'import socket,time; s=socket.create_connection((\"127.0.0.1\"," +
                      std::to_string(port) + ")); print(\"connected\", flush=True); time.sleep(1.5)'")
                         .c_str(),
                     "r");
  // The peer is started before the limit is lowered, because popen needs a free descriptor for its
  // pipe.
  ASSERT_NE(peer, nullptr);
  // The limit bounds descriptor numbers: the lowest free one is refused.
  const int lowest_free = dup(0);
  close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  // The back-off runs from the peer's connection on, however slowly the
  // peer started.
  char line[64] = {};
  (void)!fgets(line, sizeof line, peer);
  // Long enough for the 40 ms line to appear: with delays that double from 5 ms, it is due after 5
  // + 10 + 20 = 35 ms.
  std::this_thread::sleep_for(400ms);
  // Restored before the checks on the log, so that a failed one does not leave the process short
  // of descriptors for later tests.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  // Waits for the peer to exit. It sleeps for 1.5 seconds after connecting, which keeps its
  // connection open while accept is failing.
  pclose(peer);
  EXPECT_STREQ(line, "connected\n");
  const std::string log = sink_->Text();
  const auto first = log.find("http: Accept error: Too many open files; retrying in 5ms");
  const auto later = log.find("retrying in 40ms");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(later, std::string::npos) << log;
  EXPECT_LT(first, later);
  // A spinning loop writes a line per turn; the back-off writes a handful.
  std::size_t lines = 0;
  for (auto at = log.find("Accept error"); at != std::string::npos; at = log.find("Accept error", at + 1)) ++lines;
  EXPECT_LT(lines, 20u);
  // And it serves again once descriptors are back.
  EXPECT_EQ(testing::FirstLine(raw(port, "GET /api/v1/info HTTP/1.1\r\nHost: a\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST(RuntimeTest, RaisesTheDescriptorLimitToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // The soft limit may not exceed the hard one, so 256 is capped by it.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(RaiseFileLimit(), saved.rlim_max);
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  // The limit belongs to the whole process, so it is put back for the tests that follow.
  setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(RuntimeTest, AFaultInATaskOrACompletionIsLoggedAndTheThreadsGoOn) {
  auto sink = std::make_shared<testing::MemorySink>();
  Runtime rt(RuntimeOptions{1, 1, 16, testing::MemoryLogger("app", sink)});
  rt.Post([] { throw std::runtime_error("task fault"); });
  boost::asio::post(rt.Io(), [] { throw std::runtime_error("completion fault"); });
  std::promise<void> worker, io;
  // Each promise is queued behind a fault, one on the single worker and one on the I/O side. Both
  // becoming ready shows that the threads survived.
  rt.Post([&] { worker.set_value(); });
  rt.Deliver([&] { io.set_value(); });
  EXPECT_EQ(worker.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(io.get_future().wait_for(5s), std::future_status::ready);
  rt.Stop();
  // The exception's text must appear in the log for both kinds of fault, here under the logger's
  // name "app".
  EXPECT_NE(sink->Text().find("[panic] app - PANIC[task fault] TRACE["), std::string::npos);
  EXPECT_NE(sink->Text().find("PANIC[completion fault]"), std::string::npos);
}

}  // namespace
}  // namespace tavri::toolkit::net
