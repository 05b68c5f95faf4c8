// The event socket against an independent client (python3-websockets), and a
// reader that never reads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include "framework/event/server.hpp"
#include "support/capture.hpp"
#include "support/tempdir.hpp"
#include "toolkit/http/router.hpp"
#include "toolkit/net/http_server.hpp"
#include "wire/binme_message.hpp"

namespace tavri::framework {
namespace {

using namespace std::chrono_literals;

using testing::MemorySink;

// Waits up to five seconds for a condition.
template <class F>
bool eventually(F f) {
  // The condition is tested before the first sleep, so one that already holds costs nothing. 250
  // rounds of 20 ms make up the five seconds.
  for (int i = 0; i < 250; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One more look after the last sleep, so a change during the final 20 ms still counts.
  return f();
}

// Runs an event server behind a real HTTP server on loopback. A test calls start() first: events_,
// runtime_ and server_ are null until then, and both url() and the route dereference them.
class EventServerTest : public ::testing::Test {
 protected:
  void start(toolkit::net::HttpServerOptions opt = {},
             std::chrono::steady_clock::duration ttl = std::chrono::minutes(3)) {
    // The sink is shared with the logger, which lets a test read back through sink_ what the event
    // server logged.
    sink_ = std::make_shared<MemorySink>();
    events_ = std::make_unique<EventServer>(testing::MemoryLogger("events", sink_), ttl);
    router_.GET("/api/v1/events", [this](toolkit::http::Context& c) {
      // An Error is true on failure. Upgrade may have answered a refusal itself by then, so the
      // 500 is written just when no response has been.
      if (Error err = events_->Upgrade(c)) {
        if (!c.Resp.written) c.InternalError(err);
      }
    });
    runtime_ = std::make_unique<toolkit::net::Runtime>(2, 2);
    opt.host = "127.0.0.1";
    server_ = std::make_unique<toolkit::net::HttpServer>(*runtime_, opt, router_.AsHandler());
    // Start() yields something true on failure. An ASSERT inside a helper returns from the helper
    // alone, so the test body would still go on after a failure here.
    ASSERT_FALSE(server_->Start());
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/api/v1/events";
  }

  void TearDown() override {
    // No handler may run once the event server is gone, and the connections
    // it still holds must go while the io_context exists.
    if (server_) server_->Stop();
    // Stop() ends the work but leaves the Runtime object in place; it is destroyed with the
    // fixture, after events_ has been reset here.
    if (runtime_) runtime_->Stop();
    events_.reset();
  }

  toolkit::http::Router router_;
  std::shared_ptr<MemorySink> sink_;
  std::unique_ptr<EventServer> events_;
  std::unique_ptr<toolkit::net::Runtime> runtime_;
  std::unique_ptr<toolkit::net::HttpServer> server_;
};

// Follows two events from SendBinme to a separate Python process. The peer's "ready" line is the
// starting signal: an event sent before it has no listener and must not turn up among those
// received.
TEST_F(EventServerTest, IndependentClientReceivesEventsInOrder) {
  start();
  events_->SendBinme(events::kDeviceDeleted,
                     {{"id", "before-anyone"}});  // nobody listens: nothing happens
  const std::string cmd = std::string("/usr/bin/python3 ") + TAVRI_SOURCE_DIR +
                          "/tests/framework/ws_peer.py " + url() + " 2";
  FILE* peer = popen(cmd.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  char line[65536];
  // Blocks until the peer prints a line or exits; a null result means it ended without printing.
  ASSERT_NE(fgets(line, sizeof line, peer), nullptr) << "peer did not connect";
  ASSERT_STREQ(line, "ready\n");
  ASSERT_EQ(events_->Clients().size(), 1u);
  // rfind with position 0 can match at the very start alone, which makes it a prefix test.
  EXPECT_EQ(events_->Clients()[0].rfind("fe-", 0), 0u);
  // Three characters of "fe-" plus the 36 of a UUID in text form make 39.
  EXPECT_EQ(events_->Clients()[0].size(), 39u);

  // Sends from a second thread to show that the caller's thread does not matter. The join comes
  // before the next send, so d1 is queued ahead of Lobby and the order checked below is fixed.
  std::thread a([&] { events_->SendBinme(events::kDeviceDeleted, {{"id", "d1"}}); });
  a.join();
  events_->SendBinme(events::kSpaceUpdated, {{"space_name", "Lobby"}});
  std::vector<nlohmann::json> got;
  while (fgets(line, sizeof line, peer)) got.push_back(nlohmann::json::parse(line));
  // The loop above ends when the peer closes its output. pclose then gives its wait status, which
  // is 0 when it exited normally with code 0.
  EXPECT_EQ(pclose(peer), 0);
  // Two, not three: the "before-anyone" event was not kept for later clients.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["header"]["type"], "event");
  EXPECT_EQ(got[0]["header"]["event"], "DEVICE_DELETED");
  EXPECT_EQ(got[0]["header"]["id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(got[0]["header"]["timestamp"].is_number());
  EXPECT_EQ(got[0]["body"], (nlohmann::json{{"id", "d1"}}));
  EXPECT_TRUE(got[0]["binary"].get<bool>());
  EXPECT_EQ(got[1]["header"]["event"], "SPACE_UPDATED");
  // The server notices the departure on its own threads, some time after the peer process has
  // ended, hence the polling.
  EXPECT_TRUE(eventually([&] { return events_->Clients().empty(); }))
      << "the departed client leaves the table";
  EXPECT_NE(sink_->Text().find("receiving ping from client[fe-"), std::string::npos);
  EXPECT_NE(sink_->Text().find("new event client: fe-"), std::string::npos);
}

// The bytes of one unmasked server frame read from `fd` (a 10 s receive
// time-out keeps a missing frame from hanging the test); empty on failure.
std::string readFrame(int fd) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // read() may hand over fewer bytes than asked for, so this loops until n have arrived. End of
  // stream, an error or the time-out gives an empty string, never a partial one.
  auto readN = [fd](std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t got = 0; got < n;) {
      ssize_t r = read(fd, out.data() + got, n - got);
      if (r <= 0) return std::string();
      got += std::size_t(r);
    }
    return out;
  };
  const std::string head = readN(2);
  if (head.size() != 2) return {};
  // The low seven bits of the second header byte hold the length, or a marker: 126 says that two
  // length bytes follow, 127 that eight do.
  std::uint64_t len = std::uint8_t(head[1]) & 0x7F;
  if (len >= 126) {
    const std::string ext = readN(len == 126 ? 2 : 8);
    if (ext.empty()) return {};
    len = 0;
    // The extended length is big-endian: bytes 0x01 0x2C give 1 * 256 + 44 = 300. Without the
    // cast, a byte of 0x80 or above could be sign-extended and spoil the sum.
    for (char c : ext) len = len << 8 | std::uint8_t(c);
  }
  return readN(std::size_t(len));
}

// Opens a WebSocket with raw bytes and then never reads from it.
int stalledClient(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  // A small receive buffer fills quickly, so the server's writes back up after little data. It is
  // set before connect() because the TCP window scale is settled during the handshake.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  const std::string hs =
      "GET /api/v1/events HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  (void)!write(fd, hs.data(), hs.size());
  // The answer is taken off the socket but not examined. Callers therefore wait for the client to
  // show up in Clients() before they go on, and close the descriptor themselves.
  char buf[512];
  (void)!read(fd, buf, sizeof buf);  // the 101 answer
  return fd;
}

// Shutdown closes every client with 1001; one whose upgrade completes just
// after that is told the same, not cut off without a close frame.
TEST_F(EventServerTest, ClientArrivingAfterCloseAllIsClosedWithItsCode) {
  // CloseAll runs while no client is connected, so the code 1001 has to be remembered for the one
  // that arrives next.
  start();
  events_->CloseAll(1001);
  const std::string cmd = "/usr/bin/python3 -c 'import asyncio, websockets\n"
                          "async def main():\n"
                          "  async with websockets.connect(\"" + url() + "\", ping_interval=None) as ws:\n"
                          "    try:\n"
                          "      await asyncio.wait_for(ws.recv(), 10)\n"
                          "    except websockets.ConnectionClosed as e:\n"
                          "      print(\"closed\", e.code, flush=True)\n"
                          "asyncio.run(main())'";
  // The peer prints this when recv() ends with a close; if nothing came within 10 s the line would
  // be missing and the comparison would fail.
  EXPECT_EQ(testing::Shell(cmd), "closed 1001\n");
  EXPECT_TRUE(eventually([&] { return events_->Clients().empty(); }));
}

TEST_F(EventServerTest, StalledReaderIsDroppedWithoutHoldingOthers) {
  toolkit::net::HttpServerOptions opt;
  // A short queue brings the limit within reach: 16 frames of the 256 KiB blob below are about 4
  // MiB.
  opt.ws.queue_frames = 16;
  start(opt);
  int fd = stalledClient(server_->Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(eventually([&] { return events_->Clients().size() == 1; }));
  const nlohmann::ordered_json big = {{"blob", std::string(256 * 1024, 'x')}};
  // At most 200 sends, about 50 MiB, which is far beyond the queue and the socket buffers
  // together. The loop stops early once the client has been dropped.
  for (int i = 0; i < 200 && !events_->Clients().empty(); ++i)
    events_->SendBinme(events::kRestoreProgress, big);
  EXPECT_TRUE(eventually([&] { return events_->Clients().empty(); }))
      << "the stalled client is closed and removed";
  close(fd);
}

TEST_F(EventServerTest, SilentClientIsDroppedAfterTheTtl) {
  // The 300 ms replace the default of three minutes. The raw client sends nothing after its
  // handshake, so no ping renews its time.
  start({}, 300ms);
  int fd = stalledClient(server_->Port());
  ASSERT_GE(fd, 0);
  // The client has to be seen before its 300 ms run out; eventually() looks every 20 ms.
  ASSERT_TRUE(eventually([&] { return events_->Clients().size() == 1; }));
  EXPECT_TRUE(eventually([&] { return events_->Clients().empty(); }));
  // The expected wording says 3 minutes although the ttl here is 300 ms: the text does not follow
  // the value passed to start().
  EXPECT_NE(sink_->Text().find("[warning] events - no ping within 3 minutes from client[fe-"),
            std::string::npos);
  close(fd);
}

TEST_F(EventServerTest, TextThatIsNotUtf8StillReachesClients) {
  start();
  int fd = stalledClient(server_->Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(eventually([&] { return events_->Clients().size() == 1; }));
  // One device answered discovery with a Latin-1 host name.
  events_->SendBinme(
      events::kDeviceDiscovered,
      nlohmann::ordered_json::array({{{"hostname", "caf\xe9"}}, {{"hostname", "ok"}}}));
  // Unlike in the tests above, this client does read: a single frame, whose payload is the encoded
  // message.
  const std::string frame = readFrame(fd);
  close(fd);
  auto message = wire::binme::CreateMessage(
      std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
  ASSERT_TRUE(message) << "no event arrived; log:\n" << sink_->Text();
  // get_if gives null when the body holds something other than JSON, so a wrong content kind fails
  // the assertion below instead of throwing.
  const auto* body = std::get_if<wire::Json>(&message->Body().Content());
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(*body, wire::Json::parse(R"([{"hostname":"caf\uFFFD"},{"hostname":"ok"}])"));
  EXPECT_EQ(sink_->Text().find("failed to send event"), std::string::npos);
}

TEST(EventOrigin, LocalHostsAndSameOriginPages) {
  // Origins form a list because the header can be absent, single or repeated. The rows expect
  // "localhost:" with an empty port to fail, as does a repeated Origin even when one of the two
  // matches.
  const struct {
    const char* host;
    std::vector<const char*> origins;
    bool ok;
  } cases[] = {
      {"localhost", {}, true},
      {"localhost:8089", {"http://evil.example"}, true},
      {"127.0.0.1", {}, true},
      {"127.0.0.1:8089", {}, true},
      {"localhost.evil.com", {}, false},
      {"localhostevil:8089", {}, false},
      {"localhost:", {}, false},
      {"127.0.0.1.evil.com:80", {}, false},
      // The console's own front end, whatever the scheme and letter case.
      {"console:8080", {"http://console:8080"}, true},
      {"Console:8080", {"https://CONSOLE:8080"}, true},
      {"console", {"http://console"}, true},
      {"console:8080", {"http://console:9090"}, false},
      {"console:8080", {"http://console"}, false},
      {"console", {"http://evil.example"}, false},
      {"console:8080", {"console:8080"}, false},
      {"console:8080", {"null"}, false},
      {"console:8080", {}, false},
      {"console:8080", {"http://evil.example", "http://console:8080"}, false},
  };
  for (const auto& c : cases) {
    toolkit::http::Request req;
    req.headers.Add("Host", c.host);
    // Add() is called once per origin, so a row with two produces a repeated header.
    for (const char* o : c.origins) req.headers.Add("Origin", o);
    EXPECT_EQ(CheckEventOrigin(req), c.ok)
        << c.host << " " << (c.origins.empty() ? "-" : c.origins[0]);
  }
}

TEST_F(EventServerTest, RefusesForeignOriginsAndPlainRequests) {
  start();
  // The body is discarded and -w prints the bare status code without a newline, which is why the
  // results compare equal to "403" and "400".
  const std::string base =
      "curl -s -o /dev/null -w '%{http_code}' -H 'Connection: Upgrade' -H 'Upgrade: websocket' "
      "-H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' ";
  auto run = [](const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[64];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
  };
  const std::string http = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/api/v1/events";
  // curl connects by address but sends "console" as Host, so the rule for local hosts does not
  // apply and the foreign Origin decides.
  EXPECT_EQ(run(base + "-H 'Host: console' -H 'Origin: http://evil.example' " + http), "403");
  // Host is the loopback address here, which passes the origin check without an Origin; the 400
  // comes from the missing upgrade headers.
  EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' " + http), "400");
  EXPECT_TRUE(events_->Clients().empty());
  // A page served by the console itself connects.
  const std::string same_origin =
      "GET /api/v1/events HTTP/1.1\r\nHost: console:8080\r\nOrigin: http://console:8080\r\n"
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  EXPECT_EQ(testing::FirstLine(testing::RawExchange(server_->Port(), same_origin, false)),
            "HTTP/1.1 101 Switching Protocols");
  // It has hung up; once it has left, no connection outlives the fixture.
  EXPECT_TRUE(eventually([&] { return events_->Clients().empty(); }));
}

}  // namespace
}  // namespace tavri::framework
