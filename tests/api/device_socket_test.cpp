// The device socket on a real TLS server, with an independent device peer
// (python3-websockets): refused call-backs are closed with 1008 and the
// reason, and never take a key in the device socket server.
#include "api/device_socket.hpp"

#include <gtest/gtest.h>

#include <span>

#include "../business/device/core_fixture.hpp"
#include "support/capture.hpp"
#include "toolkit/http/router.hpp"
#include "toolkit/mqtt/mqtt_peers.hpp"
#include "toolkit/net/http_server.hpp"
#include "wire/dcpv4_message.hpp"

namespace tavri::api {
namespace {

namespace dev = business::device;
using Json = nlohmann::ordered_json;

// A test calls Serve once, then Connect for each device call. The certificates are shared by the
// suite, while the router and the server are new for each test.
class DeviceSocketTest : public dev::testing::CoreFixture {
 protected:
  static void SetUpTestSuite() {
    // Keys and certificates are made once, because Serve reads the same two PEM files in each test
    // and the adoption test reads the broker pair from here too.
    tls_ = new tavri::testing::TempDir;
    tavri::testing::Shell(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
        (*tls_ / "key.pem") + " -out " + (*tls_ / "cert.pem") + " 2>/dev/null");
    // The parent of the devices' MQTT certificates.
    tavri::testing::Shell("openssl genrsa -traditional -out " + (*tls_ / "broker.key") +
                          " 2048 2>/dev/null && openssl req -x509 -new -key " +
                          (*tls_ / "broker.key") + " -out " + (*tls_ / "broker.crt") +
                          " -subj '/CN=broker CA' -days 1 2>/dev/null");
  }
  static void TearDownTestSuite() {
    delete tls_;
    tls_ = nullptr;
  }

  // Builds the core first, because the routes are created from it, then mounts the routes and
  // starts the server with the suite's certificate. No port is chosen here, so Connect asks the
  // server which one it got.
  void Serve(dev::testing::CoreSetup setup) {
    dev::Core& core = Build(setup);
    for (const auto& api :
         DeviceSocketRoutes(toolkit::http::RespLogger(log("http")), core, ws_, runtime_)) {
      router_.Handle(api.method, api.path, api.handler, api.runs);
    }
    toolkit::net::HttpServerOptions opt;
    opt.host = "127.0.0.1";
    opt.tls_cert = *tls_ / "cert.pem";
    opt.tls_key = *tls_ / "key.pem";
    opt.log = log("http.public");
    server_ = std::make_unique<toolkit::net::HttpServer>(runtime_, opt, router_.AsResolver());
    // Start returns an error value, so false means the server is up.
    ASSERT_FALSE(server_->Start());
  }
  void TearDown() override {
    // The routes were given the core, so the server stops before the base class takes its parts
    // down. The pointer is still null if a test ended before Serve made the server.
    if (server_) server_->Stop();
    CoreFixture::TearDown();
  }

  // The lines the device peer printed, parsed.
  // With `frames` the peer leaves once that many messages arrived.
  std::vector<Json> Connect(const std::string& ident, const std::string& token,
                            const std::string& type, const std::string& frames = "") {
    // The token is quoted, so an empty one still reaches the peer as an argument. The frames value
    // is not quoted, so an empty one adds no argument at all. Error output is merged in, so a
    // crash of the peer shows up as extra lines.
    const std::string out = tavri::testing::Shell(
        "/usr/bin/python3 " TAVRI_SOURCE_DIR "/tests/api/device_socket_peer.py wss://127.0.0.1:" +
        std::to_string(server_->Port()) + "/v1/wss '" + ident + "' '" + token + "' '" + type +
        "' " + frames + " 2>&1");
    std::vector<Json> lines;
    std::istringstream in(out);
    // Parsing without exceptions turns a line that is not JSON into a discarded value, which the
    // checks in the tests then report.
    for (std::string line; std::getline(in, line);)
      lines.push_back(Json::parse(line, nullptr, false));
    return lines;
  }

  static tavri::testing::TempDir* tls_;
  tavri::testing::TempDir work_;
  toolkit::http::Router router_{"", log("router")};
  // Declared after router_ and therefore destroyed before it, since the server works with the
  // router's resolver.
  std::unique_ptr<toolkit::net::HttpServer> server_;
};

tavri::testing::TempDir* DeviceSocketTest::tls_ = nullptr;

// Runs one call for each ground of refusal and checks what the peer sees, what the log holds and
// that no client was registered.
TEST_F(DeviceSocketTest, RefusedCallBacksAreClosedWithPolicyViolation) {
  Serve({.adoption = true, .transport = true});
  const auto d = Store("Kitchen", dev::kGettingReady);
  const std::string unknown_mac = dev::testing::RunMac();
  auto own = auth_->AdoptionToken(d.ID);
  // The first token is issued for the stored device, the second for a fresh id that is not this
  // device's.
  auto others = auth_->AdoptionToken(toolkit::NewUUID());
  ASSERT_TRUE(own && others);

  struct Case {
    const char* name;
    std::string ident, token, type;
    std::string reason;
    std::string logged;  // the status it is logged with first
  } cases[] = {
      {"another device's token", d.Mac, *others, "TPL-PORT",
       "auth failure: jwt validation: dev id and claims subject mismatch", "status[403]"},
      {"no token", d.Mac, "", "TPL-PORT", "auth failure: jwt validation", "status[403]"},
      {"unknown device", unknown_mac, *own, "TPL-PORT",
       "mac[" + unknown_mac + "]: device entry not found", "status[404]"},
      {"not a mac", "kitchen", *own, "TPL-PORT", "unexpected mac format: x-ident[kitchen]",
       "status[400]"},
      {"unsupported platform", d.Mac, *own, "SPEAKER", "unsupported x-type[SPEAKER]",
       "status[400]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = Connect(c.ident, c.token, c.type);
    // One line for the opened connection and one for its close; a frame sent to a refused device
    // would add a third.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], Json({{"subprotocol", nullptr}})) << "no sub-protocol is chosen";
    EXPECT_EQ(lines[1]["code"], 1008);
    // Finding the text at position 0 makes this a prefix check, so the "no token" case leaves the
    // rest of the JWT error open.
    EXPECT_EQ(lines[1]["reason"].get<std::string>().rfind(c.reason, 0), 0u) << lines[1].dump();
    EXPECT_TRUE(ws_.Clients().empty()) << "a refused device never takes a key";
    const std::string log = Log();
    // The last entry with the case's own status is taken, and the search for the status[400] entry
    // starts there, which fixes their order. Where the first status is already 400, one entry
    // satisfies both.
    const auto first = log.rfind("request unsuccessful: " + c.logged + ": " +
                                 lines[1]["reason"].get<std::string>());
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(
        log.find("request unsuccessful: status[400]: " + lines[1]["reason"].get<std::string>(),
                 first),
        std::string::npos);
  }
  // None of the refused calls moved the device out of its waiting state.
  EXPECT_EQ(repo_->FindByID(d.ID)->State, dev::kGettingReady);
}

// Follows one accepted call from the socket frames through the stored adoption to the message on
// the broker. The adoption options are filled in before Serve builds the core.
TEST_F(DeviceSocketTest, VerifiedCallBackCompletesTheAdoption) {
  adoption_options_.mqtt_host = "tcp://127.0.0.1:1883";
  adoption_options_.broker_cert = *tls_ / "broker.crt";
  adoption_options_.broker_key = *tls_ / "broker.key";
  adoption_options_.http_port = "443";
  adoption_options_.max_interfaces = 4;
  // A fixed loopback host replaces the machine's real interfaces, so the console address expected
  // further down is known.
  adoption_options_.list_hosts = []() -> Result<std::vector<framework::console::Host>> {
    return std::vector<framework::console::Host>{{"127.0.0.1", "255.0.0.0"}};
  };
  adoption_options_.temp_dir = work_.Path();
  Serve({.adoption = true, .transport = true});
  const auto d = Store("Kitchen", dev::kGettingReady);
  auto token = auth_->AdoptionToken(d.ID);
  ASSERT_TRUE(token);
  // Subscribed before the device connects, so that a message published during the adoption is not
  // missed.
  tavri::testing::MosquittoSub live(svc_.mqtt_host, svc_.mqtt_port,
                                    dev::ActionTopic("TPL-PORT", d.Mac));

  // The MAC may come with separators; the key is its twelve digits.
  std::string colons;
  // Puts a colon before each pair except the first: a1b2c3d4e5f6 becomes a1:b2:c3:d4:e5:f6.
  for (std::size_t i = 0; i < d.Mac.size(); i += 2) colons += (i ? ":" : "") + d.Mac.substr(i, 2);
  // With "2" the peer leaves after two messages, which makes three lines together with the one for
  // the connection.
  auto lines = Connect(colons, *token, "TPL-PORT", "2");
  ASSERT_EQ(lines.size(), 3u) << "the certificate bundle and the adoption information";
  EXPECT_TRUE(lines[1].contains("frame") && lines[2].contains("frame"));
  EXPECT_NE(Log().find("added device wss client, mac " + d.Mac), std::string::npos);

  auto adopted = repo_->FindByID(d.ID);
  ASSERT_TRUE(adopted);
  EXPECT_FALSE(dev::IsZeroTime(adopted->AdoptedAt));
  EXPECT_EQ(
      db_.fresh().Query("SELECT source::text FROM device_analytics WHERE device_id = $1", {d.ID}),
      (std::vector<std::vector<std::string>>{{"{}"}}));
  // The follow-up tells the device about its console.
  auto set_info = [&]() -> std::optional<Json> {
    // Messages that do not decode or have no header are passed over. The body is dumped and parsed
    // again to turn wire::Json into the ordered type used here.
    for (const auto& l : live.Lines()) {
      auto msg = wire::dcpv4::CreateMessage(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(l.payload.data()), l.payload.size()));
      if (!msg || !msg->Header()) continue;
      const auto* action = msg->Header()->Extra("action");
      if (action && *action == "set_info")
        return Json::parse(std::get<wire::Json>(msg->Body()).dump());
    }
    return std::nullopt;
  };
  // The message travels through the broker apart from the socket, so it is polled for.
  ASSERT_TRUE(tavri::testing::Eventually([&] { return set_info().has_value(); }));
  const Json info = *set_info();
  EXPECT_EQ(info["console"], Json({{"name", "Console"}, {"ip", "127.0.0.1"}}));
  EXPECT_EQ(info["time"]["timezone"], "Europe/Berlin");
  EXPECT_EQ(info["deviceName"], "Kitchen");
}

// The token is not a JWT, yet the reason is the adoption text, so the refusal comes before any
// token check.
TEST_F(DeviceSocketTest, WithoutAdoptionEveryCallBackIsRefused) {
  Serve({.adoption = false});
  const auto d = Store("Kitchen", dev::kGettingReady);
  auto lines = Connect(d.Mac, "token", "FEN");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], Json({{"code", 1008}, {"reason", "adoption is disabled"}}));
  EXPECT_TRUE(ws_.Clients().empty());
}

}  // namespace
}  // namespace tavri::api
