// The keyed WebSocket server over the real HTTP server, against an
// independent peer (python3-websockets), with pings and deadlines in
// milliseconds.
#include "toolkit/websocket/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "support/capture.hpp"
#include "support/pipe.hpp"
#include "toolkit/http/router.hpp"
#include "toolkit/net/http_server.hpp"
#include "toolkit/websocket/upgrade.hpp"

namespace tavri::toolkit::websocket {
namespace {

using namespace std::chrono_literals;
using testing::MemorySink;
using testing::Eventually;

// The python peer, read line by line.
class Peer {
 public:
  // The command goes through a shell, so the URL is quoted to keep its "?" from being read as a
  // pattern. An empty arg leaves just a trailing blank, which the shell does not pass on as an
  // argument.
  Peer(const std::string& url, const std::string& mode, const std::string& arg = "") {
    const std::string cmd = std::string("/usr/bin/python3 ") + TAVRI_SOURCE_DIR +
                            "/tests/toolkit/websocket/ws_client.py '" + url + "' " + mode + " " + arg;
    f_ = popen(cmd.c_str(), "r");
  }
  // pclose waits for the script to exit, so destroying a Peer blocks until its side of the
  // exchange has ended.
  ~Peer() {
    if (f_) pclose(f_);
  }
  // Blocks until the script prints a line. At most 4095 characters come back per call, so a longer
  // line would arrive in pieces. An empty line gives "", which stays distinct from the "<eof>"
  // that marks the end of output or a failed popen.
  std::string Line() {
    char buf[4096];
    if (!f_ || !fgets(buf, sizeof buf, f_)) return "<eof>";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Returns only when the script closes its output, so a peer that waits to be disconnected has to
  // be unregistered first.
  std::vector<std::string> Rest() {
    std::vector<std::string> lines;
    for (std::string l = Line(); l != "<eof>"; l = Line()) lines.push_back(l);
    return lines;
  }

 private:
  FILE* f_ = nullptr;
};

class KeyedServerTest : public ::testing::Test {
 protected:
  // Called by each test in place of SetUp, so that a test can choose its own pool and deadlines.
  // The defaults ping every 50ms and allow 300ms for a pong.
  void start(net::RuntimeOptions ro = {2, 2, 1024, nullptr}, ServerOptions so = {50ms, 300ms}) {
    sink_ = std::make_shared<MemorySink>();
    // Replaces whatever logger the caller's options hold, which is why tests can pass nullptr
    // there.
    ro.log = testing::MemoryLogger("app", sink_);
    runtime_ = std::make_unique<net::Runtime>(ro);
    keyed_ = std::make_unique<Server>(testing::MemoryLogger("wss", sink_), so);
    router_.GET("/ws", [this](http::Context& c) {
      // A true result from CheckUpgrade is an error: the request is answered with 400 and no
      // upgrade callback is set.
      if (CheckUpgrade(c.Req)) return RefuseUpgrade(c.Resp, 400);
      // The key is captured by value because the callback is stored in the response and runs after
      // this handler has returned.
      c.Resp.upgrade = [this, key = c.Req.QueryValue("key")](std::shared_ptr<Conn> conn) {
        keyed_->Register(key, std::move(conn));
      };
    });
    net::HttpServerOptions opt;
    opt.host = "127.0.0.1";
    opt.log = testing::MemoryLogger("http", sink_);
    server_ = std::make_unique<net::HttpServer>(*runtime_, opt, router_.AsHandler());
    ASSERT_FALSE(server_->Start());
  }
  void TearDown() override {
    // No handler may run once the keyed server is gone, and its connections
    // must go while the io_context still exists.
    if (server_) server_->Stop();
    if (runtime_) runtime_->Stop();
    keyed_.reset();
  }
  // Asks the running server for its port, so start() has to come first.
  std::string url(const std::string& key) const {
    return "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/ws?key=" + key;
  }
  bool registered(const std::string& key) const {
    for (const auto& k : keyed_->Clients()) {
      if (k == key) return true;
    }
    return false;
  }

  http::Router router_;
  std::shared_ptr<MemorySink> sink_;
  std::unique_ptr<net::Runtime> runtime_;
  std::unique_ptr<Server> keyed_;
  std::unique_ptr<net::HttpServer> server_;
};

TEST_F(KeyedServerTest, ClientStaysOpenAcrossPingsWhileTheServerSends) {
  start();
  Peer peer(url("k"), "listen", "1.2");
  ASSERT_EQ(peer.Line(), "ready");
  // "ready" is the peer's view; Register runs on the server's side and may come later. Without
  // this wait the first Send could still answer ErrClientNotFound.
  ASSERT_TRUE(Eventually([&] { return registered("k"); }));
  // 30 frames over ~750 ms: some fifteen pings are written between them, and
  // with a 300 ms pong deadline the client stays only while pongs come back.
  for (int i = 0; i < 30; ++i) {
    EXPECT_FALSE(keyed_->Send("k", std::to_string(i))) << i;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(registered("k"));
  std::vector<std::string> want;
  for (int i = 0; i < 30; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(peer.Rest(), want);
  EXPECT_TRUE(Eventually([&] { return !registered("k"); })) << "the closed client leaves the map";
  EXPECT_TRUE(Is(keyed_->Send("k", "late"), ErrClientNotFound));
}

TEST_F(KeyedServerTest, ABurstOfFiveThousandFramesReachesAHealthyReaderWhole) {
  start({2, 2, 1024, nullptr}, {50ms, 5s});  // a slow test machine may answer pings late
  Peer peer(url("k"), "listen", "3");
  ASSERT_EQ(peer.Line(), "ready");
  ASSERT_TRUE(Eventually([&] { return registered("k"); }));
  // Each frame is 481 to 484 bytes, which fits the buffer in Line(), and the whole burst comes to
  // about 2.4 MB.
  const std::string pad(480, 'p');
  for (int i = 0; i < 5000; ++i) ASSERT_FALSE(keyed_->Send("k", std::to_string(i) + pad)) << i;
  const auto got = peer.Rest();
  ASSERT_EQ(got.size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(got[i], std::to_string(i) + pad) << i;
}

TEST_F(KeyedServerTest, FramesOfOneClientReachTheHandlerOneAtATimeInOrder) {
  start();
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<int> running{0}, most{0};
  // Set before the peer connects, so that no frame arrives without a handler.
  keyed_->SetMessageHandleFunc([&](const std::string& key, Frame, const std::string& bytes) {
    // Two overlapping calls would raise running to 2, and most would keep that value for the check
    // at the end.
    most = std::max(most.load(), ++running);
    // Messages 7, 17, up to 297 take 1ms longer. If frames were handed to the pool independently,
    // the ones behind them would overtake and the order check would fail.
    if (bytes.back() == '7') std::this_thread::sleep_for(1ms);  // uneven handling times
    {
      std::lock_guard lock(mu);
      got.push_back(key + ":" + bytes);
    }
    --running;
  });
  Peer peer(url("k"), "count", "300");
  ASSERT_EQ(peer.Line(), "ready");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == 300;
  }));
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) want.push_back("k:" + std::to_string(i));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(most.load(), 1);
  // Ends the connection from the server's side so that Rest() can finish; its empty result shows
  // that the peer printed nothing after "ready".
  keyed_->Unregister("k");
  EXPECT_TRUE(peer.Rest().empty());
}

TEST_F(KeyedServerTest, AFloodStopsTheReadingNotTheProcess) {
  start();
  std::atomic<int> handled{0}, running{0}, most{0};
  keyed_->SetMessageHandleFunc([&](const std::string&, Frame, const std::string&) {
    most = std::max(most.load(), ++running);
    // At 2ms a call, one connection gets through at most 500 messages a second, which lets the
    // flood outrun the handler.
    std::this_thread::sleep_for(2ms);
    ++handled;
    --running;
  });
  Peer flood(url("flood"), "flood", "1.0");
  ASSERT_EQ(flood.Line(), "ready");
  // While the peer floods, the connection holds at most one task on the pool:
  // the rest waits in its socket.
  std::size_t most_pending = 0;
  // 80 samples 10ms apart watch the pool for about 800ms of the flood.
  for (int i = 0; i < 80; ++i) {
    most_pending = std::max(most_pending, runtime_->Pending());
    std::this_thread::sleep_for(10ms);
  }
  // The next line the peer prints after "ready" is the number of frames it sent; std::stoi throws
  // if it is anything else.
  const int sent = std::stoi(flood.Line());
  // One task, plus the next posted a moment before the finished one is counted out.
  EXPECT_LE(most_pending, 2u);
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(handled.load(), 0);
  // Fewer handled than sent means that frames were still waiting when the peer had finished, so
  // the reading really was held back.
  EXPECT_LT(handled.load(), sent);
  // Everyone else is still served.
  Peer other(url("other"), "listen", "0.5");
  ASSERT_EQ(other.Line(), "ready");
  ASSERT_TRUE(Eventually([&] { return registered("other"); }));
  EXPECT_FALSE(keyed_->Send("other", "still here"));
  EXPECT_EQ(other.Rest(), std::vector<std::string>{"still here"});
}

TEST_F(KeyedServerTest, AHandlerThatThrowsClosesOnlyItsConnection) {
  start();
  std::atomic<int> fine{0};
  keyed_->SetMessageHandleFunc([&](const std::string&, Frame, const std::string& bytes) {
    if (bytes == "boom") throw std::runtime_error("handler fault");
    ++fine;
  });
  Peer good(url("good"), "listen", "1.0");
  ASSERT_EQ(good.Line(), "ready");
  Peer bad(url("bad"), "boom");
  ASSERT_EQ(bad.Line(), "ready");
  // rfind with position 0 is a prefix test: the line has to begin with "closed", whatever follows.
  EXPECT_EQ(bad.Line().rfind("closed", 0), 0u);
  EXPECT_TRUE(Eventually([&] { return !registered("bad"); }));
  EXPECT_TRUE(registered("good"));
  EXPECT_FALSE(keyed_->Send("good", "on"));
  EXPECT_EQ(good.Rest(), std::vector<std::string>{"on"});
  // All loggers of the fixture write to the same sink, so the line is found whichever component
  // logged the exception.
  EXPECT_NE(sink_->Text().find("PANIC[handler fault]"), std::string::npos);
}

// Handlers on the worker pool wait for answers that arrive over a keyed
// socket. The answers are delivered on the I/O strand, so even with every
// worker waiting they all complete.
TEST_F(KeyedServerTest, WaitingHandlersGetAnswersDeliveredWithoutThePool) {
  start({2, 4, 1024, nullptr});
  std::mutex mu;
  std::map<std::string, std::promise<std::string>> pending;
  // Returns true for a frame it has used up as an answer and false for one whose text is no
  // pending id. Erasing the promise after set_value is fine, since the waiting future shares its
  // state.
  keyed_->SetInterceptFunc([&](const std::string&, Frame, const std::string& bytes) {
    std::lock_guard lock(mu);
    auto it = pending.find(bytes);
    if (it == pending.end()) return false;
    it->second.set_value("answer " + bytes);
    pending.erase(it);
    return true;
  });
  router_.GET("/ask", [&](http::Context& c) {
    const std::string id = c.Req.QueryValue("id");
    std::future<std::string> answer;
    {
      std::lock_guard lock(mu);
      // The promise is stored before the Send below, because the answer may arrive before Send
      // returns and would then find no entry. The lock ends with this block: holding it during the
      // wait would keep the interceptor from delivering the answer.
      answer = pending[id].get_future();
    }
    if (keyed_->Send("device", id)) return c.Raw(502, {}, "not sent");
    if (answer.wait_for(10s) != std::future_status::ready) return c.Raw(504, {}, "no answer");
    c.Raw(200, {}, answer.get());
  });
  Peer device(url("device"), "echo");
  ASSERT_EQ(device.Line(), "ready");
  ASSERT_TRUE(Eventually([&] { return registered("device"); }));

  constexpr int kRequests = 12;  // three times the pool
  std::vector<std::string> answers(kRequests);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    // Each thread writes only its own element of a vector that is already at full size, so no lock
    // is needed.
    clients.emplace_back([&, i] {
      answers[i] = testing::RawExchange(
          server_->Port(), "GET /ask?id=" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
          true);
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(testing::FirstLine(answers[i]), "HTTP/1.1 200 OK") << i;
    EXPECT_NE(answers[i].find("answer " + std::to_string(i)), std::string::npos) << i;
  }
  // Disconnects the echo peer, so that pclose in its destructor does not wait for a script that is
  // still connected.
  keyed_->Unregister("device");
}

}  // namespace
}  // namespace tavri::toolkit::websocket
