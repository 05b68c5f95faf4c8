// The console core link against console-sim: requests and responses over the
// IPC socket, the info poll, events, the status stream, and a core that
// misbehaves. Intervals are milliseconds.
#include "framework/console/velmo.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "framework/console/users.hpp"
#include "framework/console/velmo_fixture.hpp"
#include "framework/http/service.hpp"
#include "support/capture.hpp"
#include "toolkit/http/router.hpp"
#include "toolkit/net/http_server.hpp"
#include "support/console_sim.hpp"
#include "support/pipe.hpp"

namespace tavri::framework::console {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using Json = nlohmann::json;

using Sim = testing::ConsoleSim;

class VelmoTest : public VelmoFixture {
 protected:
  // Sends the request and blocks on its result queue, so a test can treat the exchange as a plain
  // call. The timeout bounds the wait, and a failure comes back in the result.
  static DcpResult getUser(Velmo& v, const std::string& id, toolkit::Duration timeout = 10s) {
    auto req = wire::dcpv4::Request::New("getUserById");
    req.SetPayload(id);
    return v.SendDCP4Request(std::move(req), {WithCallbackTimeoutOption(timeout)})->Wait();
  }
};

// Accepts a body that is either decoded JSON or a string holding JSON. A failure becomes a text
// starting with "error: ", which matches none of the ids used here, so callers need just one
// comparison.
std::string uniqueIdOf(const DcpResult& r) {
  if (!r) return "error: " + r.Err().Text();
  const auto& body = r.Value().Body();
  if (const auto* j = std::get_if<wire::Json>(&body)) return j->value("unique_id", "");
  if (const auto* s = std::get_if<std::string>(&body)) return Json::parse(*s).value("unique_id", "");
  return "";
}

// Ten users share a thousand requests, each user answering with its own id, so an answer handed to
// the wrong caller usually shows up as a different id.
TEST_F(VelmoTest, AThousandConcurrentRequestsEachGetTheirOwnAnswer) {
  Sim sim;
  for (int u = 0; u < 10; ++u)
    sim.Control("PUT", "/users/u" + std::to_string(u), R"({"unique_id": "u)" + std::to_string(u) + R"("})");
  auto v = velmo(sim);
  v->Connect();
  // A request sent before the socket is up fails with ErrNotConnected, so the tests that need
  // answers wait for this line first.
  ASSERT_TRUE(Eventually([&] { return logged("websocket client is connected to"); }));

  std::atomic<int> right{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 16; ++t) {
    callers.emplace_back([&, t] {
      std::vector<std::pair<std::string, std::shared_ptr<ResultQueue>>> sent;
      // Steps of 16 from a different start share out 0 to 999 without overlap: threads 0 to 7 send
      // 63 requests each, threads 8 to 15 send 62.
      for (int i = t; i < 1000; i += 16) {
        const std::string id = "u" + std::to_string(i % 10);
        auto req = wire::dcpv4::Request::New("getUserById");
        req.SetPayload(id);
        // Each thread sends its whole share before it waits for any answer, which keeps many
        // requests open at once on the one socket. Thread 0, for example, asks for u0, u6, u2, u8
        // and u4 in turn.
        sent.emplace_back(id, v->SendDCP4Request(std::move(req)));
      }
      for (auto& [id, queue] : sent) {
        if (uniqueIdOf(queue->Wait()) == id) ++right;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(right.load(), 1000);

  // A refused request carries the core's text.
  const DcpResult missing = getUser(*v, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.Err().Text().find("failed, user not found"), std::string::npos) << missing.Err().Text();
  v->Disconnect();
}

TEST_F(VelmoTest, LateAnswersBadFramesAndOversizedFramesDoNotStopTheLink) {
  Sim sim;
  sim.Control("PUT", "/users/u1", R"({"unique_id": "u1"})");
  auto v = velmo(sim);
  v->Connect();
  ASSERT_TRUE(Eventually([&] { return logged("websocket client is connected to"); }));

  // An answer after the time-out is ignored; the caller got "Request timeout" in time.
  sim.Control("POST", "/ipc/mode", R"({"delayMs": 400})");
  const auto asked = std::chrono::steady_clock::now();
  const DcpResult late = getUser(*v, "u1", 100ms);
  // The answer is held back for 400 ms, so returning within 350 ms shows that the 100 ms timeout
  // ended the wait and not the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 350ms);
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.Err(), toolkit::ErrRequestTimeout));
  // Sleeps past the 400 ms delay, so the late answer comes in while nobody waits for it. The next
  // request must still get its own answer.
  std::this_thread::sleep_for(500ms);
  sim.Control("POST", "/ipc/mode", R"({"delayMs": 0})");
  EXPECT_EQ(uniqueIdOf(getUser(*v, "u1")), "u1");

  sim.Control("POST", "/ipc/malformed");
  ASSERT_TRUE(Eventually([&] { return logged("unrecognizable payload, skip it"); }));
  EXPECT_EQ(uniqueIdOf(getUser(*v, "u1")), "u1");

  // Over the 1 MiB read limit: the socket goes, and comes back.
  sim.Control("POST", "/ipc/oversized", R"({"bytes": 2097152})");
  ASSERT_TRUE(Eventually([&] { return logged("failed to read message from ws client"); }));
  // Requests fail while the socket is down. uniqueIdOf turns such a failure into text that differs
  // from "u1", so the poll simply asks again until the link is back.
  ASSERT_TRUE(Eventually([&] { return uniqueIdOf(getUser(*v, "u1", 1s)) == "u1"; }));
  v->Disconnect();
}

TEST_F(VelmoTest, InfoChangesReachSubscribersOnceAndEventsReachTheirSubject) {
  Sim sim;
  auto v = velmo(sim);
  std::atomic<int> zones{0}, hardware{0};
  std::string last_zone;
  // Guards last_zone, which the subscriber writes while the test reads it; the counters are atomic
  // instead.
  std::mutex mu;
  v->SystemPublic().Register(toolkit::Subscriber<System>([&](const System& s) {
    std::lock_guard lock(mu);
    last_zone = s.timezone;
    ++zones;
  }));
  v->Hardware().Register(toolkit::Subscriber<console::Hardware>([&](const console::Hardware&) { ++hardware; }));
  std::atomic<int> user_changes{0};
  // events_ is the registry the fixture passed to the client, so an event sent by the core ends up
  // at this subscriber.
  events_.Subscribe(EventRegistry::kUserChanged, EventRegistry::Subscriber([&](const nlohmann::json&) { ++user_changes; }));

  v->Connect();
  ASSERT_TRUE(Eventually([&] { return zones.load() == 1; }));
  std::this_thread::sleep_for(300ms);  // several more polls with the same answer
  EXPECT_EQ(zones.load(), 1);
  EXPECT_EQ(hardware.load(), 1);
  EXPECT_TRUE(v->SysInfoSnapshot().second);
  // Even trace lines never show the console's firmware token.
  const std::string token = Json::parse(sim.Control("GET", "/info"))["firmware"].value("token", "");
  // An empty token would make the check below meaningless, since a search for an empty text
  // succeeds in any log.
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(v->SysInfoSnapshot().first.Firmware.token, token);
  // Shows that the info result was in fact logged; without that, the missing token would prove
  // nothing.
  EXPECT_TRUE(logged("Info() result: "));
  EXPECT_FALSE(logged(token));

  sim.Control("PUT", "/info", R"({"timezone": "Pacific/Auckland"})");
  ASSERT_TRUE(Eventually([&] { return zones.load() == 2; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(last_zone, "Pacific/Auckland");
  }
  // The PUT changed the timezone alone, so the hardware subscriber must not be called again.
  EXPECT_EQ(hardware.load(), 1);

  // An info body that does not decode leaves everything as it was.
  sim.Control("PUT", "/info", R"({"memory": {"free": "lots"}})");
  ASSERT_TRUE(Eventually([&] { return logged("decode system info error"); }));
  // The failed decode is dropped as a whole: the snapshot keeps the last good info and the
  // subscribers hear nothing.
  EXPECT_EQ(v->SysInfoSnapshot().first.Timezone, "Pacific/Auckland");
  EXPECT_EQ(zones.load(), 2);

  sim.Control("POST", "/event", R"({"name": "userChanged", "body": {"id": "u1"}})");
  ASSERT_TRUE(Eventually([&] { return user_changes.load() == 1; }));
  v->Disconnect();
  // Checked without waiting, so the line has to be in the log by the time Disconnect returns.
  EXPECT_TRUE(logged("stop observing system info from velmo"));
}

TEST_F(VelmoTest, TheStatusStreamSurvivesARestartOfTheCore) {
  Sim sim;
  auto v = velmo(sim);
  std::atomic<int> states{0};
  // Starts at -1, which neither expected state uses, so the waits below cannot succeed before a
  // status arrives.
  std::atomic<int> last_state{-1};
  v->ConsoleStatus().Register(toolkit::Subscriber<ConsoleStatus>([&](const ConsoleStatus& s) {
    last_state = s.msg->state();
    ++states;
  }));
  v->Connect();
  ASSERT_TRUE(Eventually([&] { return Json::parse(sim.Control("GET", "/status")).value("streams", 0) == 1; }));
  sim.Control("POST", "/status", R"({"state": "STATE_RUNNING"})");
  // 5 is the number of STATE_RUNNING, posted just above by name; 9 further down is STATE_UPDATING.
  ASSERT_TRUE(Eventually([&] { return last_state.load() == 5; }));

  sim.Restart();
  // The longer limit covers both the restart of the simulator and the client's retries. The
  // subscriber is not registered again, so the next status shows that the registration outlives
  // the broken stream.
  ASSERT_TRUE(Eventually([&] { return Json::parse(sim.Control("GET", "/status")).value("streams", 0) == 1; }, 15000ms));
  sim.Control("POST", "/status", R"({"state": "STATE_UPDATING"})");
  ASSERT_TRUE(Eventually([&] { return last_state.load() == 9; }));
  EXPECT_TRUE(logged("retry observe console status after 100ms"));
  v->Disconnect();
  EXPECT_TRUE(logged("stop observing console status from velmo"));
}

TEST_F(VelmoTest, WithoutACoreRequestsFailAtOnceAndDisconnectEndsTheRetries) {
  Sim sim;
  const std::string port = sim.port, grpc = sim.grpc;
  sim.Stop();  // nothing listens on those ports now
  auto v = velmo(port, grpc);
  v->Connect();
  ASSERT_TRUE(Eventually([&] { return logged("websocket failed to connect"); }));
  const DcpResult r = getUser(*v, "u1");
  ASSERT_FALSE(r);
  // The error must be ErrNotConnected and not a timeout: the request is turned down at once
  // instead of waiting out getUser's 10 s.
  EXPECT_TRUE(Is(r.Err(), ErrNotConnected));
  v->Disconnect();
  ASSERT_TRUE(Eventually([&] { return logged("websocket connection terminated"); }));
}

// The link's own intervals, unshortened: pings every 10 s, a core whose
// pongs stop is dropped 15 s after the last one, and the client dials again
// 5 s later. Bounds carry a little slack for a loaded machine.
TEST_F(VelmoTest, RealIntervalsDropASilentCoreAndDialAgain) {
  Sim sim;
  // Default options replace the millisecond waits that the shorter velmo() overloads set.
  auto v = velmo(sim.port, sim.grpc, VelmoOptions{});
  v->Connect();
  ASSERT_TRUE(Eventually([&] { return logged("websocket client is connected to"); }, 10s));
  std::this_thread::sleep_for(11s);  // at least one ping answered
  const auto silent = std::chrono::steady_clock::now();
  sim.Control("POST", "/ipc/mode", R"({"pings": false})");
  // The last pong came at most one ping period before the core fell silent.
  ASSERT_TRUE(Eventually([&] { return logged("failed to read message from ws client"); }, 20s));
  const auto dropped = std::chrono::steady_clock::now();
  // The last pong is at most 10 s old when the silence begins, and the link drops 15 s after that
  // pong, so the drop falls between 5 s and 15 s. The bounds widen this to 4 s and 17 s.
  EXPECT_GE(dropped - silent, 4s);
  EXPECT_LE(dropped - silent, 17s);
  // Pongs are switched on again before the client redials, so the new connection is not dropped
  // like the old one.
  sim.Control("POST", "/ipc/mode", R"({"pings": true})");
  ASSERT_TRUE(Eventually(
      [&] {
        // logged() would already match the first connection, so this looks for a second occurrence
        // after it.
        const std::string text = sink_->Text();
        const auto first = text.find("websocket client is connected to");
        return text.find("websocket client is connected to", first + 1) != std::string::npos;
      },
      10s));
  const auto again = std::chrono::steady_clock::now() - dropped;
  EXPECT_GE(again, 4s);
  EXPECT_LE(again, 8s);
  v->Disconnect();
}

TEST_F(VelmoTest, XUserIdReachesTheHandlerAsTheUserTheCoreDescribes) {
  Sim sim;
  sim.Control("PUT", "/users/u7", R"({"unique_id": "u7", "sso_uuid": "sso-7", "isOwner": true})");
  auto v = velmo(sim);
  v->Connect();
  ASSERT_TRUE(Eventually([&] { return logged("websocket client is connected to"); }));
  Calls calls(*v);
  toolkit::http::Router router("", testing::MemoryLogger("router", sink_));
  router.Use(UserIdentification(std::make_shared<VelmoUsers>(calls), testing::MemoryLogger("http.auth", sink_)));
  router.GET("/who", [](toolkit::http::Context& c) {
    // Both at() and any_cast throw if no user of this type was stored, so the handler relies on
    // UserIdentification storing one for each request, even an empty one.
    const auto& u = std::any_cast<const framework::User&>(c.Req.values.at("user"));
    c.Resp.Write(200, u.unique_id + "|" + u.sso_uuid + "|" + (u.is_owner ? "owner" : "-"));
  });
  toolkit::net::HttpServerOptions opt;
  opt.host = "127.0.0.1";
  toolkit::net::HttpServer server(runtime_, opt, router.AsResolver());
  ASSERT_FALSE(server.Start());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/who";
  // The three parts come from the fields put into the simulator: unique_id, sso_uuid and isOwner.
  EXPECT_EQ(testing::Shell("curl -s -H 'X-UserId: u7' " + url), "u7|sso-7|owner");
  // No header, or a user the core does not know: the request goes on with an empty user.
  EXPECT_EQ(testing::Shell("curl -s " + url), "||-");
  EXPECT_EQ(testing::Shell("curl -s -H 'X-UserId: nobody' " + url), "||-");
  // The server goes first, because its requests look up their user through the client v.
  server.Stop();
  v->Disconnect();
}

}  // namespace
}  // namespace tavri::framework::console
