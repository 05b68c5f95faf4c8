// Requests to devices and to the network controller application, received
// by local HTTP(S) servers; console addresses from injected interfaces.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/adoption/manager.hpp"
#include "peers.hpp"

namespace tavri::framework::adoption {
namespace {

using json = nlohmann::json;
using test::kAppId;
using test::Sh;

// Base of the request tests. Its tests set options_, hosts_ or app_id_ before Build(), and call
// Build() again after changing one, so that manager_ works with the new values.
class RequestsTest : public test::ManagerFixture {};

// The conversion throws when "hosts" is not an array of strings, so a payload of the wrong shape
// fails the test instead of passing as an empty list.
std::vector<std::string> hostsOf(const Requester& r) {
  return r.Payload()["hosts"].get<std::vector<std::string>>();
}

TEST_F(RequestsTest, HostsNameTheDevicesNetworkFirstWithinTheLimit) {
  hosts_ = {{"10.0.0.2", "255.255.255.0"},
            {"192.168.1.5", "255.255.255.0"},
            {"172.16.0.1", "255.255.0.0"}};
  struct Case {
    double max;
    std::string device;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {8, "192.168.1.77", {"192.168.1.5", "10.0.0.2", "172.16.0.1"}},
      {8, "172.16.9.9", {"172.16.0.1", "10.0.0.2", "192.168.1.5"}},
      {8, "8.8.8.8", {"10.0.0.2", "192.168.1.5", "172.16.0.1"}},
      {1, "192.168.1.77", {"192.168.1.5"}},
      {2.9, "10.0.0.9", {"10.0.0.2", "192.168.1.5"}},
      {0, "10.0.0.9", {}},
      {-3, "10.0.0.9", {}},
  };
  for (const auto& c : cases) {
    options_.max_interfaces = c.max;
    // The request is built here but never sent, so the device addresses need not exist.
    auto r = Build().AdoptionRequest(c.device, "ubnt", "secret", "jwt", "/v1/wss");
    ASSERT_TRUE(r) << r.Err();
    std::vector<std::string> want;
    for (const auto& ip : c.want) want.push_back(ip + ":443/api/v1/wss");
    EXPECT_EQ(hostsOf(**r), want) << c.device << " max " << c.max;
  }
}

TEST_F(RequestsTest, NoUsableAddress) {
  hosts_.clear();
  Build();
  // The adoption request still goes out, naming no host.
  auto adopt = manager_->AdoptionRequest("10.0.0.9", "u", "p", "t", "/v1/wss");
  // A Result is true when it holds a value, while a plain Error is true when it carries a failure.
  // Success therefore reads as ASSERT_TRUE here and as ASSERT_FALSE around SendRequest.
  ASSERT_TRUE(adopt);
  EXPECT_TRUE(hostsOf(**adopt).empty());
  // Linking and adoption information have nothing to name and fail.
  EXPECT_TRUE(manager_->AutolinkRequest("10.0.0.9", "AABBCCDDEEFF", "{}", "/v1/wss").Err());
  EXPECT_TRUE(manager_->SendAdoptionInfo("AABBCCDDEEFF", "10.0.0.9", "", ""));

  const Error boom = Error::Sentinel("boom");
  // The function stays in options_ but holds boom by reference, so it must not be called once this
  // test body has returned.
  options_.list_hosts = [&]() -> Result<std::vector<console::Host>> { return boom; };
  auto failed = Build().AdoptionRequest("10.0.0.9", "u", "p", "t", "/v1/wss");
  // The manager puts its own words before the cause yet keeps the cause inside, so both the full
  // text and the match with Is are checked.
  EXPECT_EQ(failed.Err().Text(), "retrieving hosts: boom");
  EXPECT_TRUE(Is(failed.Err(), boom));
}

// Gives each test an HTTPS server on a local port that plays the device and records what it
// receives.
class DeviceTest : public RequestsTest {
 protected:
  // The certificate files must exist before the server is constructed, and the server must be
  // running before its port can be copied into the options that Build() uses.
  void SetUp() override {
    // The -nodes flag leaves the key unencrypted, so it can be loaded without a passphrase.
    Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (dir_ / "d.key") + " -out " +
       (dir_ / "d.crt") + " -subj /CN=device -days 1 2>/dev/null");
    device_ = std::make_unique<test::RecordingServer>(*runtime_, dir_ / "d.crt", dir_ / "d.key");
    options_.device_port = device_->Port();
  }
  // Declared before device_ and so destroyed after it: the certificate files outlast the server
  // that was given their paths.
  testing::TempDir dir_;
  std::unique_ptr<test::RecordingServer> device_;
};

TEST_F(DeviceTest, AdoptionRequestReachesTheDevice) {
  auto r = Build().AdoptionRequest("127.0.0.1", "ubnt", "s3cret-pw", "jwt.token.value", "/v1/wss");
  ASSERT_TRUE(r);
  // One request object is sent twice. ReAdopt in between moves it to the other endpoint, and the
  // two recorded paths below show the change.
  ASSERT_FALSE(manager_->SendRequest(**r));
  (*r)->ReAdopt();
  ASSERT_FALSE(manager_->SendRequest(**r));

  const auto seen = device_->Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/adopt");
  EXPECT_EQ(seen[1].path, "/api/re-adopt");
  EXPECT_TRUE(seen[0].tls);
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("User-Agent"), "tavri-play/1.2.3");
  // Comparing text instead of parsed JSON fixes the member order too, along with mode 0 and the
  // empty timezone. The single host comes from the fixture's own address list, since this test
  // sets none.
  EXPECT_EQ(
      seen[0].body,
      std::string(
          R"({"username":"ubnt","password":"s3cret-pw","hosts":["10.0.0.2:443/api/v1/wss"],)") +
          R"("token":"jwt.token.value","protocol":"wss","mode":0,"consoleAppId":")" + kAppId +
          R"(","consoleApp":"tavri-play","timezone":""})");

  // Taken after both sends, so one copy of the log holds the lines for both endpoints.
  const std::string log = Log();
  EXPECT_NE(log.find("sending adoption request to device ip[127.0.0.1] at endpoint[/api/adopt]"),
            std::string::npos);
  EXPECT_NE(log.find("sending adoption request to device ip[127.0.0.1] at endpoint[/api/re-adopt]"),
            std::string::npos);
  EXPECT_NE(log.find("[trace] adoption - payload: {"), std::string::npos) << log;
  // The device received the real password and token in the body checked above; the logged payload
  // is masked, and neither value may appear anywhere in the log.
  EXPECT_NE(log.find(R"("password":"REDACTED")"), std::string::npos);
  EXPECT_EQ(log.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(log.find("jwt.token.value"), std::string::npos);
}

TEST_F(DeviceTest, RefusalsAndBadAddresses) {
  device_->Answer(401, "denied");
  auto r = Build().AdoptionRequest("127.0.0.1", "u", "p", "t", "/v1/wss");
  // SendRequest both returns the failure and logs it; the checks below expect the same text in
  // both places, quoted in the log.
  const Error err = manager_->SendRequest(**r);
  EXPECT_EQ(err.Text(), "unsuccessful status code[401] with response[denied]");
  EXPECT_NE(
      Log().find(
          R"([error] adoption - sending adoption request: "unsuccessful status code[401] with response[denied]")"),
      std::string::npos)
      << Log();

  struct Case {
    std::string ip, want;
  };
  for (const Case& c : std::vector<Case>{{"", "ip is empty"},
                                         {"127.0.0.1/evil?", "invalid device ip[127.0.0.1/evil?]"},
                                         {"example.com", "invalid device ip[example.com]"}}) {
    auto bad = manager_->AdoptionRequest(c.ip, "u", "p", "t", "/v1/wss");
    // Building succeeds even with a bad address, because the check belongs to Send.
    ASSERT_TRUE(bad);
    EXPECT_EQ((*bad)->Send().Text(), c.want);
  }
  // The one recorded request is the refused one from the start of the test, so the three bad
  // addresses failed before anything was sent to the device.
  EXPECT_EQ(device_->Seen().size(), 1u);
}

// Plays the controller application over plain HTTP, so no certificate is needed.
class ControllerTest : public RequestsTest {
 protected:
  void SetUp() override {
    controller_ = std::make_unique<test::RecordingServer>(*runtime_);
    // The port is known once the server exists, so the URL is put together here, ahead of the
    // Build() in the tests.
    options_.controller_url =
        "http://127.0.0.1:" + std::to_string(controller_->Port()) + "/element_adopt";
  }
  std::unique_ptr<test::RecordingServer> controller_;
};

TEST_F(ControllerTest, AutolinkCarriesATokenBoundToTheDevice) {
  hosts_ = {{"10.0.0.2", "255.255.255.0"}, {"192.168.1.5", "255.255.255.0"}};
  // STA_MAC is matched without regard to case and goes out as sta_mac. The old element_info is
  // replaced and "other" is dropped, which leaves the three members counted below.
  const std::string record =
      R"({"ap_mac":"AP0001","STA_MAC":"STA0001","element_info":"old","other":1})";
  auto r = Build().AutolinkRequest("192.168.1.40", "AABBCCDDEEFF", record, "/v1/wss");
  ASSERT_TRUE(r) << r.Err();
  ASSERT_FALSE(manager_->SendRequest(**r));

  const auto seen = controller_->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/element_adopt");
  const json body = json::parse(seen[0].body);
  EXPECT_EQ(body["ap_mac"], "AP0001");
  EXPECT_EQ(body["sta_mac"], "STA0001");
  EXPECT_EQ(body.size(), 3u);
  // element_info is a string that itself contains JSON, hence the second parse.
  const json info = json::parse(body["element_info"].get<std::string>());
  const std::string key = info["token"];
  // The controller gets a 32-character key and not the whole token; the manager keeps the token
  // and finds it again by this key.
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(
      info,
      (json{{"token", key}, {"host", "192.168.1.5"}, {"port", "443"}, {"path", "/api/v1/wss"}}));

  // The device presents the key when it connects back, as often as it needs to.
  for (int i = 0; i < 2; ++i) {
    // Validation looks up the token by its key and opens it with the application id; the result is
    // the id that was sealed inside.
    auto plain = manager_->ValidateAutolinkToken(kAppId, key, "AABBCCDDEEFF");
    ASSERT_TRUE(plain) << plain.Err();
    EXPECT_EQ(*plain, kAppId);
  }
  EXPECT_TRUE(Is(manager_->ValidateAutolinkToken(kAppId, key, "001122334455").Err(),
                 ErrTokenDeviceMismatch));
  // Key and device are right this time, so the lookup succeeds and it is the decryption under
  // another application id that fails.
  EXPECT_EQ(manager_->ValidateAutolinkToken(test::kOtherAppId, key, "AABBCCDDEEFF").Err().Text(),
            "message authentication failed");

  const std::string log = Log();
  // The whole element_info is masked in the log because the token key sits inside it.
  EXPECT_NE(log.find("autolink payload sent: {APMac:AP0001 ElementInfo:REDACTED STAMac:STA0001} to "
                     "endpoint[/element_adopt]"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(key), std::string::npos) << "token keys never reach the log";
}

TEST_F(ControllerTest, StandaloneAndProbeStop) {
  auto r = Build().AutolinkStandaloneRequest(R"({"ap_mac":"A","sta_mac":"S"})");
  ASSERT_TRUE(r);
  ASSERT_FALSE(manager_->SendRequest(**r));
  // A missing "done" goes out as true and a given false is kept; element_info is not passed on.
  ASSERT_FALSE(manager_->StopWifiProbe(R"({"ap_mac":"A","sta_mac":"S","element_info":"x"})"));
  ASSERT_FALSE(manager_->StopWifiProbe(R"({"ap_mac":"A","sta_mac":"S","done":false})"));
  const auto seen = controller_->Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body,
            R"({"ap_mac":"A","element_info":"{\"mode\":\"standalone\"}","sta_mac":"S"})");
  EXPECT_EQ(seen[1].body, R"({"ap_mac":"A","sta_mac":"S","done":true})");
  EXPECT_EQ(seen[2].body, R"({"ap_mac":"A","sta_mac":"S","done":false})");
  for (const auto& s : seen) EXPECT_EQ(s.path, "/element_adopt");

  // The scripted answer holds for both calls below. The two paths word the same refusal
  // differently, and the empty record {} is accepted and sent.
  controller_->Answer(500, "busy");
  EXPECT_EQ(manager_->StopWifiProbe("{}").Text(), "status code[500] with response[busy]");
  EXPECT_EQ((*r)->Send().Text(), "unsuccessful status code[500] with response[busy]");
}

TEST_F(ControllerTest, BrokenAutolinkRecords) {
  Build();
  // In order: no text, an array instead of an object, a number for a string, an object where
  // element_info must be a string, and cut-off JSON.
  for (const char* record : {"", "[1]", "{\"ap_mac\":5}", "{\"element_info\":{}}", "{"}) {
    SCOPED_TRACE(record);
    const std::string a =
        manager_->AutolinkRequest("10.0.0.9", "AABBCCDDEEFF", record, "/v1/wss").Err().Text();
    // rfind with position 0 tests for a prefix; the parser's own words after it are left open.
    EXPECT_EQ(a.rfind("unmarshalling autolink payload: ", 0), 0u) << a;
    const std::string s = manager_->AutolinkStandaloneRequest(record).Err().Text();
    EXPECT_EQ(s.rfind("unmarshalling autolink payload: ", 0), 0u) << s;
  }
  EXPECT_EQ(manager_->StopWifiProbe(R"({"done":"yes"})").Text().rfind("decoding autolink: ", 0),
            0u);
  EXPECT_TRUE(controller_->Seen().empty());
  // An application id too short to key the token.
  app_id_ = "short";
  // The record {} is valid here, so the call gets as far as the token, where the five-character id
  // is refused as a key.
  EXPECT_EQ(Build().AutolinkRequest("10.0.0.9", "AABBCCDDEEFF", "{}", "/v1/wss").Err().Text(),
            "generating autolink aes token: key must be >= 32 bytes");
}

TEST(BrokerPort, FromTheBrokerURL) {
  // Zero means that no usable port was found: none given, not a number, or above 65535. Colons in
  // the credentials or inside an IPv6 literal are not taken for the port separator.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"tcp://127.0.0.1:1883", 1883},
      {"ssl://broker.local:8883/", 8883},
      {"tcp://user:pw@host:1884", 1884},
      {"tcp://[::1]:1885", 1885},
      {"tcp://127.0.0.1", 0},
      {"tcp://host:port", 0},
      {"", 0},
      {"tcp://host:99999", 0},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(BrokerPort(url), want) << url;
}

TEST(VerifyClient, NeedsTlsAndTheDeviceProtocol) {
  auto log = testing::MemoryLogger("adoption", std::make_shared<testing::MemorySink>());
  toolkit::websocket::Server ws(log);
  Manager m({}, log, ws, [] { return std::string(kAppId); });
  struct Case {
    bool tls;
    const char* protocol;
    std::string want;
  };
  // The TLS case carries the right protocol, so the missing TLS alone refuses it. A null protocol
  // leaves the header out and reads like an empty one, the comparison is case-sensitive, and an
  // empty text means the client is accepted.
  for (const Case& c : std::vector<Case>{{false, "dcp4", "tls missing from req"},
                                         {true, "dcp3", "invalid wss protocol[dcp3]"},
                                         {true, nullptr, "invalid wss protocol[]"},
                                         {true, "DCP4", "invalid wss protocol[DCP4]"},
                                         {true, "dcp4", ""}}) {
    toolkit::http::Request req;
    req.tls = c.tls;
    if (c.protocol) req.headers.Set("Sec-WebSocket-Protocol", c.protocol);
    EXPECT_EQ(m.VerifyClient(req).Text(), c.want);
  }
}

TEST(OptionsFromConfig, ReadsTheSections) {
  auto cfg = toolkit::Config::Parse(R"({"version":"2.0.1","manifest":{"name":"tavri-play"},
      "adoption":{"maxInterfaces":3.7},"http":{"public":{"port":8443}},
      "mqtt":{"host":"tcp://127.0.0.1:1883","brokerCert":"/c.crt","brokerKey":"/c.key"}})");
  ASSERT_TRUE(cfg);
  const ManagerOptions o = OptionsFromConfig(*cfg);
  EXPECT_EQ(o.app_name, "tavri-play");
  EXPECT_EQ(o.version, "2.0.1");
  // The fraction survives reading; it is dropped later, when the host list is cut.
  EXPECT_DOUBLE_EQ(o.max_interfaces, 3.7);
  EXPECT_EQ(o.http_port, "8443");
  EXPECT_EQ(o.mqtt_host, "tcp://127.0.0.1:1883");
  EXPECT_EQ(o.broker_cert, "/c.crt");
  EXPECT_EQ(o.broker_key, "/c.key");
  // The configuration above sets neither the controller URL nor the device port, so these two are
  // defaults.
  EXPECT_EQ(o.controller_url, "http://127.0.0.1:8080/element_adopt");
  EXPECT_EQ(o.device_port, 8080);
}

}  // namespace
}  // namespace tavri::framework::adoption
