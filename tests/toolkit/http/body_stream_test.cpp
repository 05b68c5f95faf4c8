// Streamed bodies and deferred answers through the real server, with curl
// and raw sockets as peers.
#include "toolkit/http/body_stream.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.hpp"
#include "support/tempdir.hpp"
#include "toolkit/http/context.hpp"
#include "toolkit/http/router.hpp"
#include "toolkit/net/http_server.hpp"

namespace tavri::toolkit::http {
namespace {

using namespace std::chrono_literals;

// A piece of `n` bytes that differs by position, so a lost or repeated piece shows.
std::string piece(std::size_t i, std::size_t n) {
  // Neighbouring pieces get different letters; the pattern starts again after 26 pieces.
  return std::string(n, static_cast<char>('a' + i % 26));
}

// Filled by the server's on_sent callback while the test thread polls, hence the atomics. The
// callbacks store bytes before complete, so a test that has seen complete change can read the
// matching byte count.
struct Sent {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<int> complete{-1};  // -1: not reported yet
};

class BodyStreamTest : public ::testing::Test {
 protected:
  void start(net::HttpServerOptions opt = {}) {
    // Port 0 is not set here; the tests ask the running server for its port. Routes are registered
    // before this call in each test.
    opt.host = "127.0.0.1";
    server_ = std::make_unique<net::HttpServer>(runtime_, opt, router_.AsResolver());
    ASSERT_FALSE(server_->Start());
  }
  void TearDown() override {
    // Joining comes first because the producers use the fixture's members. A producer still
    // blocked in Write would hang here, so a test must have its stream drained, closed or refused
    // by the end. The server stops before the runtime it was built on.
    for (auto& t : producers_) t.join();
    if (server_) server_->Stop();
    runtime_.Stop();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }
  // curl's exit status and what it received: "<exit> <bytes> <sha of body>".
  std::string curl(const std::string& path, const std::string& flags = "") {
    // The echo follows curl directly, so $? is curl's own status and not that of wc. A good
    // 800-byte download yields "0 800".
    return testing::Shell("curl -s " + flags + " -o " + (out_ / "body") + " " + url(path) +
                          "; echo -n \"$? \"; wc -c < " + (out_ / "body") + " | tr -d '\\n'");
  }

  // A route whose body a thread produces: `pieces` pieces of `size`, then
  // `end` ("close", "abort", "short": close after one piece less than declared).
  void streamRoute(const std::string& path, std::size_t pieces, std::size_t size, bool declare,
                   const std::string& end, std::chrono::milliseconds pause = 0ms) {
    // Captures the arguments by copy, because the handler runs long after streamRoute has
    // returned.
    router_.GET(path, [=, this](Context& c) {
      auto body = std::make_shared<BodyStream>(64 * 1024);
      c.Resp.status = 200;
      if (declare) c.Resp.headers.Set("Content-Length", std::to_string(pieces * size));
      c.Resp.stream = body;
      c.Resp.on_sent = [this](std::uint64_t n, bool complete) {
        sent_.bytes = n;
        sent_.complete = complete ? 1 : 0;
      };
      // Handlers can run on different workers at once, and each adds its thread to the shared
      // vector.
      std::lock_guard lock(mu_);
      producers_.emplace_back([=, this] {
        // The short form still ends with Close, so the declared length is the one sign that a
        // piece is missing.
        const std::size_t count = end == "short" ? pieces - 1 : pieces;
        for (std::size_t i = 0; i < count; ++i) {
          if (pause.count() > 0) std::this_thread::sleep_for(pause);
          // Write returns false once the stream has been given up, and the producer must then
          // stop. It may also block while the window is full, which is why it has a thread of its
          // own.
          if (!body->Write(piece(i, size))) {
            refused_ = true;
            return;
          }
          produced_ += size;
        }
        end == "abort" ? body->Abort() : body->Close();
      });
    });
  }

  // Declared before the server so that it is destroyed after it.
  net::Runtime runtime_{2, 2};
  Router router_;
  std::unique_ptr<net::HttpServer> server_;
  testing::TempDir out_;
  std::mutex mu_;
  std::vector<std::thread> producers_;
  std::atomic<std::uint64_t> produced_{0};
  std::atomic<bool> refused_{false};
  Sent sent_;
};

TEST_F(BodyStreamTest, BodiesEndCleanlyOnlyWhenComplete) {
  struct Case {
    std::string path;
    bool declare;
    std::string end;
    bool clean;
  };
  const std::vector<Case> cases = {
      {"/len-close", true, "close", true},  {"/chunked-close", false, "close", true},
      {"/len-abort", true, "abort", false}, {"/chunked-abort", false, "abort", false},
      {"/len-short", true, "short", false},
  };
  // 40 pieces of 16384 bytes make the 655360 bytes expected from a clean download.
  for (const auto& c : cases) streamRoute(c.path, 40, 16 * 1024, c.declare, c.end);
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Clears the previous route's report, or the wait below would end at once on the old value.
    sent_.complete = -1;
    const std::string got = curl(c.path);
    if (c.clean) {
      EXPECT_EQ(got, "0 655360");
    } else {
      // A broken body must show in curl's exit status, whether it ended short of its declared
      // length or without the final chunk.
      EXPECT_NE(got.substr(0, 2), "0 ") << got;
    }
    // The report can arrive shortly after curl has exited, so this waits up to 200 times 10 ms, or
    // 2 seconds.
    for (int i = 0; i < 200 && sent_.complete < 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sent_.complete.load(), c.clean ? 1 : 0);
  }
  // The chunked form on the wire, and its header.
  EXPECT_NE(testing::Shell("curl -s -D - -o /dev/null " + url("/chunked-close"))
                .find("Transfer-Encoding: chunked"),
            std::string::npos);
}

TEST_F(BodyStreamTest, AnHttp10PeerGetsACloseDelimitedBody) {
  // HTTP/1.0 has no chunked coding, and this route declares no length, so closing the connection
  // is what marks the end of the body.
  streamRoute("/s", 10, 1000, false, "close");
  start();
  const std::string answer = testing::RawExchange(server_->Port(), "GET /s HTTP/1.0\r\n\r\n", true);
  const auto head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(answer.find("chunked"), std::string::npos);
  // The 4 is the blank line's "\r\n\r\n"; what remains is 10 pieces of 1000 bytes.
  EXPECT_EQ(answer.size() - head_end - 4, 10000u);
}

// A peer that does not read holds the producer at the window (plus what the
// sockets buffer), never the whole body; reading releases it.
TEST_F(BodyStreamTest, AProducerWaitsForASlowPeer) {
  constexpr std::size_t kPieces = 1024, kSize = 64 * 1024;  // 64 MiB
  streamRoute("/big", kPieces, kSize, true, "close");
  start();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connecting so that it limits the window offered to the server. A larger receive
  // buffer would take in more of the body without a single read.
  int small = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server_->Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Asking for the connection to be closed lets the read loop below finish at end of file.
  const std::string req = "GET /big HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
  // Wait until production stops moving.
  std::uint64_t last = 0;
  // Five equal samples in a row, 20 ms apart, count as stalled. Requiring a value above zero keeps
  // a producer that has not started yet from passing as one that is held back.
  for (int stable = 0, i = 0; stable < 5 && i < 500; ++i) {
    std::this_thread::sleep_for(20ms);
    const std::uint64_t now = produced_;
    stable = now == last && now > 0 ? stable + 1 : 0;
    last = now;
  }
  // A quarter of the body is 16 MiB, which leaves room for the window and the buffers of both
  // sockets.
  EXPECT_LT(produced_.load(), kPieces * kSize / 4);
  std::uint64_t received = 0;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) received += std::uint64_t(n);
  ::close(fd);
  EXPECT_EQ(produced_.load(), kPieces * kSize);
  EXPECT_GT(received, kPieces * kSize);  // the body and the header
}

// The write limit restarts with every piece: a body that trickles for longer
// than the limit goes through; a peer that stops reading is cut and the
// producer learns it.
TEST_F(BodyStreamTest, TheWriteLimitRestartsOnProgress) {
  // Eight pauses of 100 ms take about 800 ms, well over the 300 ms limit set below, while each
  // single gap stays under it.
  streamRoute("/trickle", 8, 100, true, "close", 100ms);
  // 4096 pieces of 64 KiB are 256 MiB, too much for the socket buffers to swallow, so the server
  // really does get stuck on a peer that never reads.
  streamRoute("/stuck", 4096, 64 * 1024, true, "close");
  net::HttpServerOptions opt;
  opt.io_timeout = 300ms;
  start(opt);
  EXPECT_EQ(curl("/trickle"), "0 800");
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server_->Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string req = "GET /stuck HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
  for (int i = 0; i < 500 && !refused_; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(refused_);
  ::close(fd);
}

TEST_F(BodyStreamTest, HeadGetsTheHeaderAndStopsTheProducer) {
  router_.HEAD("/s", [this](Context& c) {
    auto body = std::make_shared<BodyStream>();
    c.Resp.headers.Set("Content-Length", "5000000");
    c.Resp.stream = body;
    std::lock_guard lock(mu_);
    // This loop has no end of its own. It depends on Write being refused once the HEAD answer is
    // done, and TearDown would otherwise wait for it forever.
    producers_.emplace_back([this, body] {
      while (body->Write(std::string(1000, 'x'))) produced_ += 1000;
      refused_ = true;
    });
  });
  start();
  EXPECT_EQ(testing::Shell("curl -s -I " + url("/s") + " | grep Content-Length"),
            "Content-Length: 5000000\r\n");
  for (int i = 0; i < 500 && !refused_; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(refused_);
}

// Requests waiting for a deferred answer hold no worker: with two workers
// and ten waiting, another route on the workers still answers.
TEST_F(BodyStreamTest, DeferredAnswersHoldNoWorker) {
  std::vector<std::shared_ptr<Deferred>> waiting;
  router_.GET("/wait", [&](Context& c) {
    auto d = std::make_shared<Deferred>();
    // The handler returns straight away and leaves the answer to whoever calls Complete on this
    // object later.
    c.Resp.deferred = d;
    std::lock_guard lock(mu_);
    waiting.push_back(d);
  });
  router_.GET("/ping", [](Context& c) { c.Raw(200, {}, "pong"); });
  start();
  std::vector<std::future<std::string>> clients;
  for (int i = 0; i < 10; ++i)
    clients.push_back(std::async(std::launch::async,
                                 [this] { return testing::Shell("curl -s " + url("/wait")); }));
  for (int i = 0; i < 500; ++i) {
    {
      // Waits until all ten handlers have run, so that the ping below competes with ten open
      // requests and not with fewer.
      std::lock_guard lock(mu_);
      if (waiting.size() == 10) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The 5 second limit turns a blocked worker into a failed comparison instead of a hang.
  EXPECT_EQ(testing::Shell("curl -s -m 5 " + url("/ping")), "pong");
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(waiting.size(), 10u);
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      Response r;
      r.Write(200, "answer");
      // Odd positions get a stream, so ten requests split into five answers of each kind. The
      // buffered text from Write is cleared first because the stream replaces it.
      if (i % 2 == 1) {  // some with a streamed body
        auto body = std::make_shared<BodyStream>();
        r.body.clear();
        r.stream = body;
        body->Write("streamed");
        body->Close();
      }
      waiting[i]->Complete(std::move(r));
    }
  }
  int answers = 0, streamed = 0;
  for (auto& c : clients) {
    const std::string got = c.get();
    answers += got == "answer";
    streamed += got == "streamed";
  }
  EXPECT_EQ(answers, 5);
  EXPECT_EQ(streamed, 5);
}

TEST_F(BodyStreamTest, FileBodiesReportTheirBytes) {
  testing::WriteFile(out_.Path() / "f.bin", std::string(300000, 'z'));
  std::atomic<std::uint64_t> last_progress{0};
  router_.GET("/file", [&](Context& c) {
    c.Resp.status = 200;
    c.Resp.file_path = out_ / "f.bin";
    // Holds a reference to a local variable, so the transfer must be over before the test returns;
    // the wait below sees to that.
    c.Resp.on_progress = [&](std::uint64_t n) { last_progress = n; };
    c.Resp.on_sent = [this](std::uint64_t n, bool complete) {
      sent_.bytes = n;
      sent_.complete = complete ? 1 : 0;
    };
  });
  start();
  EXPECT_EQ(curl("/file"), "0 300000");
  for (int i = 0; i < 200 && sent_.complete < 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sent_.complete.load(), 1);
  EXPECT_EQ(sent_.bytes.load(), 300000u);
  EXPECT_EQ(last_progress.load(), 300000u);
}

}  // namespace
}  // namespace tavri::toolkit::http
