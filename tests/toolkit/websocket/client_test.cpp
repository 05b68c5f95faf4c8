// The persistent WebSocket client against an independent server
// (python3-websockets), with pings, pong waits and retries in milliseconds.
#include "toolkit/websocket/client.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/capture.hpp"
#include "support/pipe.hpp"

namespace tavri::toolkit::websocket {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::MemorySink;

// The python server; its "connected" lines are counted as they come.
class Server {
 public:
  // The flag becomes a third argument only when one is given, so the script never gets an empty
  // string as an argument.
  explicit Server(const std::string& flag = "")
      : child_(flag.empty() ? std::vector<std::string>{"/usr/bin/python3", script()}
                            : std::vector<std::string>{"/usr/bin/python3", script(), flag}) {
    std::istringstream first(child_.Line());
    std::string word;
    first >> word >> port_;
    // Started last, so that from here on a single thread calls Line() and the port line cannot be
    // taken by the reader.
    reader_ = std::thread([this] {
      for (std::string l = child_.Line(); l != "<eof>"; l = child_.Line()) {
        if (l == "connected") ++connections_;
      }
    });
  }
  ~Server() {
    // The reader leaves its loop only on "<eof>", so the child has to be stopped before the join,
    // which would otherwise wait on a running server.
    child_.Stop();
    reader_.join();
  }
  std::string URL() const { return "ws://127.0.0.1:" + port_ + "/ipc"; }
  int Connections() const { return connections_.load(); }

 private:
  static std::string script() { return std::string(TAVRI_SOURCE_DIR) + "/tests/toolkit/websocket/ws_server.py"; }

  testing::Child child_;
  std::string port_;
  // Written by the reader thread and polled by the test thread, hence atomic. It never goes down,
  // so 2 means that one redial has taken place.
  std::atomic<int> connections_{0};
  std::thread reader_;
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : sink_(std::make_shared<MemorySink>()), runtime_(net::RuntimeOptions{2, 2, 1024, nullptr}) {}

  std::unique_ptr<Client> client(const std::string& url, ClientOptions o = fast()) {
    Client::Handlers h;
    h.on_message = [this](Frame, std::string bytes) {
      std::lock_guard lock(mu_);
      received_.push_back(std::move(bytes));
    };
    return std::make_unique<Client>(runtime_, url, h, testing::MemoryLogger("velmo", sink_), o);
  }
  // With a ping every 100ms and a pong wait of 1s, about ten pings fit into one wait, so a single
  // late pong does not end a connection.
  static ClientOptions fast() {
    ClientOptions o;
    o.retry_every = 100ms;
    o.ping_every = 100ms;
    o.pong_wait = 1s;
    o.handshake = 1s;
    return o;
  }
  // Returns a copy made under the lock, so callers can index it while the handler goes on
  // appending.
  std::vector<std::string> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  bool logged(const std::string& text) const { return sink_->Text().find(text) != std::string::npos; }

  std::shared_ptr<MemorySink> sink_;
  net::Runtime runtime_;
  std::mutex mu_;
  std::vector<std::string> received_;
};

TEST_F(ClientTest, FramesGoBothWaysInOrderAndALostConnectionIsDialledAgain) {
  Server server;
  auto c = client(server.URL());
  ASSERT_FALSE(c->Start());
  ASSERT_TRUE(Eventually([&] { return c->Connected(); }));
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(c->Send(std::to_string(i), Frame::kText));
  ASSERT_TRUE(Eventually([&] { return received().size() == 200; }));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(received()[i], std::to_string(i));

  ASSERT_FALSE(c->Send("drop", Frame::kText));
  // Both conditions are needed: Connected() alone might still describe the old connection, and the
  // count alone comes from the server's side.
  ASSERT_TRUE(Eventually([&] { return server.Connections() == 2 && c->Connected(); }));
  EXPECT_TRUE(logged("retry websocket connect after 100ms"));
  ASSERT_FALSE(c->Send("again", Frame::kText));
  // 200 echoes plus "again"; "drop" itself brings no message back.
  ASSERT_TRUE(Eventually([&] { return received().size() == 201; }));
  c->Stop();
  EXPECT_TRUE(c->Wait(2s));
  EXPECT_TRUE(logged("websocket client is disconnecting from " + server.URL()));
  EXPECT_TRUE(logged("websocket connection terminated"));
}

TEST_F(ClientTest, APeerThatStopsAnsweringPingsIsDroppedAndDialledAgain) {
  Server server;
  auto c = client(server.URL());
  ASSERT_FALSE(c->Start());
  ASSERT_TRUE(Eventually([&] { return c->Connected(); }));
  std::this_thread::sleep_for(400ms);  // a few pongs arrive, each moving the read deadline on
  ASSERT_FALSE(c->Send("mute", Frame::kText));
  const auto muted = std::chrono::steady_clock::now();
  // The last pong came shortly before the mute, so the 1s wait and the 100ms retry put the second
  // connection at roughly 1.1s, well below the 3s bound.
  ASSERT_TRUE(Eventually([&] { return server.Connections() == 2; }));
  // Dropped once the pong wait after the last pong passed, then dialled again.
  EXPECT_LT(std::chrono::steady_clock::now() - muted, 3s);
  EXPECT_TRUE(logged("failed to read message from ws client"));
}

TEST_F(ClientTest, APeerThatNeverAnsweredAPingIsNotDroppedByTheReadDeadline) {
  Server server("--mute-at-start");
  auto c = client(server.URL());
  ASSERT_FALSE(c->Start());
  ASSERT_TRUE(Eventually([&] { return c->Connected(); }));
  // A deadline armed at connect time would have expired after 1s, and the redial would have raised
  // the count to 2.
  std::this_thread::sleep_for(2500ms);  // more than two pong waits
  EXPECT_TRUE(c->Connected());
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(ClientTest, StartStopAndSendFollowTheirRules) {
  // Nothing listens there: the client keeps retrying until stopped.
  auto c = client("ws://127.0.0.1:1/ipc");
  EXPECT_TRUE(Is(c->Send("x"), ErrNoConnection));
  ASSERT_FALSE(c->Start());
  EXPECT_TRUE(Is(c->Start(), ErrAlreadyStarted));
  // Start() reported no error although nothing listens: a failed dial shows up in the log, not in
  // the result of Start().
  ASSERT_TRUE(Eventually([&] { return logged("websocket failed to connect"); }));
  c->Stop();
  EXPECT_TRUE(c->Wait(2s));
  EXPECT_TRUE(logged("websocket connection terminated"));
  // Stopping is final. The error differs from the one for a second Start() on a running client,
  // and a new Client is needed to connect again.
  EXPECT_TRUE(Is(c->Start(), ErrConnectionTerminated));
}

}  // namespace
}  // namespace tavri::toolkit::websocket
