#include "business/device/mqtt_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <span>

#include "support/capture.hpp"
#include "support/services.hpp"
#include "support/tempdir.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/mqtt/mqtt_peers.hpp"
#include "toolkit/net/runtime.hpp"
#include "toolkit/net/timers.hpp"
#include "toolkit/uuid.hpp"

namespace tavri::business::device {
namespace {

using testing::Eventually;

std::optional<wire::dcpv4::Message> Decode(const std::string& bytes) {
  return wire::dcpv4::CreateMessage(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string Encode(const wire::dcpv4::Message& m) {
  auto bytes = m.Binme().Build();
  return std::string(bytes->begin(), bytes->end());
}

// 10 upper-case hex digits unique to this run; a MAC is this and two more.
std::string RunPrefix() {
  std::string hex;
  for (char c : toolkit::NewUUID()) {
    if (c != '-') hex.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return hex.substr(0, 10);
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Stands in for the report receiver: keeps every status message and
// completes promises with the responses among them.
class Receiver {
 public:
  StatusHandler Handler() {
    return [this](const std::string& mac, const toolkit::mqtt::Message& m) {
      {
        std::lock_guard lock(mu_);
        got_.emplace_back(mac, m.payload);
      }
      auto msg = Decode(m.payload);
      if (!msg || !msg->Header() || msg->Header()->Type() != "response") return;  // not for us
      if (MqttClient* c = client.load())
        c->Resolve(msg->Header()->ID(), wire::dcpv4::Response(*msg));
    };
  }
  std::set<std::string> Macs() const {
    std::lock_guard lock(mu_);
    std::set<std::string> macs;
    for (const auto& [mac, payload] : got_) macs.insert(mac);
    return macs;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  std::atomic<MqttClient*> client{nullptr};

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> got_;
};

class MqttClientTest : public ::testing::Test {
 protected:
  MqttClientOptions Opts(const std::string& host, int port) {
    MqttClientOptions o;
    o.connection.url = "tcp://" + host + ":" + std::to_string(port);
    // One worker: deliveries run in arrival order across topics too.
    o.connection.executor = [this](std::function<void()> fn) { runtime_.Post(std::move(fn)); };
    o.connection.ack_timeout = std::chrono::seconds(5);
    o.status_handler = receiver_.Handler();
    o.keeper.timers = toolkit::net::Timers(runtime_);
    o.keeper.default_timeout = std::chrono::seconds(20);
    o.log = testing::MemoryLogger("mqtt", sink_);
    return o;
  }
  std::unique_ptr<MqttClient> Connect(MqttClientOptions o) {
    auto c = std::make_unique<MqttClient>(std::move(o));
    receiver_.client = c.get();
    if (Error err = c->Connect()) ADD_FAILURE() << err.Text();
    return c;
  }
  void PublishFile(const std::string& host, int port, const std::string& topic,
                   const std::string& bytes) {
    testing::TempDir dir;
    testing::WriteFile(dir.Path() / "payload", bytes);
    testing::MosquittoPub(host, port, topic, dir / "payload");
  }
  void TearDown() override { receiver_.client = nullptr; }

  toolkit::net::Runtime runtime_{1, 1};
  Receiver receiver_;
  std::shared_ptr<testing::MemorySink> sink_ = std::make_shared<testing::MemorySink>();
  const std::string prefix_ = RunPrefix();
};

TEST_F(MqttClientTest, EveryActionIsADcpv4RequestOnTheActionTopic) {
  TAVRI_REQUIRE_SERVICES(svc);
  auto client = Connect(Opts(svc.mqtt_host, svc.mqtt_port));
  std::shared_ptr<MqttClient> publisher(client.get(), [](MqttClient*) {});
  toolkit::ManualClock clock(
      std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));

  MqttGroup group{"0b6f3c9e-6a1c-4c43-9b36-3f1f2a7d4e11",       "Lobby", "239.1.2.3", 5004, 1,
                  {{"FEN", "AABBCCDDEEFF", "Desk", "10.0.0.7"}}};
  struct Row {
    const char* action;
    bool retained;
    Json payload;
    std::function<ActionResult(MQTTService&)> send;
  };
  const std::vector<Row> rows = {
      {"info", false, Json::object(), [](MQTTService& s) { return s.Generic().Info(); }},
      {"extra_info", false, Json::object(), [](MQTTService& s) { return s.Generic().ExtraInfo(); }},
      {"device_info", false, Json::object(), [](MQTTService& s) { return s.Generic().DevInfo(); }},
      {"factory_reset", false, Json::object(),
       [](MQTTService& s) { return s.Generic().FactoryReset(); }},
      {"reboot", false, Json::object(), [](MQTTService& s) { return s.Generic().Reboot(); }},
      {"fw_upgrade", false, Json{{"fw_url", "https://console/fw/FEN/fw.bin"}},
       [](MQTTService& s) { return s.Generic().UpgradeFW("https://console/fw/FEN/fw.bin"); }},
      {"locate", true, Json{{"enable", true}},
       [](MQTTService& s) { return s.Generic().Locate(true); }},
      {"set_cred", false, Json{{"password", "pw-from-user"}},
       [](MQTTService& s) { return s.Generic().SetCredentials("pw-from-user"); }},
      {"set_volume", true, Json{{"volume", 40}, {"info_sync", true}},
       [](MQTTService& s) { return s.Volume(40, true); }},
      {"set_audio_src", true, Json{{"source", "lineIn"}},
       [](MQTTService& s) { return s.AudioSource("lineIn"); }},
      {"set_player", false, Json{{"action", "next"}},
       [](MQTTService& s) { return s.Playback("next"); }},
      {"set_sound_test", false, Json{{"position", "SUB"}, {"on", false}},
       [](MQTTService& s) { return s.Test("SUB", false); }},
      {"groups", false, Json::object(), [](MQTTService& s) { return s.GetGroups(); }},
      {"set_groups", false, Json::array({group.ToJson()}),
       [&](MQTTService& s) { return s.Grouper({group}); }},
      {"set_groups", false, Json::array(), [](MQTTService& s) { return s.Grouper({}); }},
      {"set_info", false,
       Json{{"console", {{"name", "Hall"}, {"ip", "10.0.0.1"}}},
            {"time", {{"timestamp", 1700000000}, {"timezone", "Europe/Berlin"}}},
            {"deviceName", "Desk"}},
       [](MQTTService& s) {
         return s.SetInfo({"Hall", "10.0.0.1", "Europe/Berlin", "Desk"});
       }},
  };
  EXPECT_EQ(
      group.ToJson().dump(),
      R"({"group_id":"0b6f3c9e-6a1c-4c43-9b36-3f1f2a7d4e11","name":"Lobby","multicast_ip":"239.1.2.3",)"
      R"("multicast_port":5004,"dev_count":1,"dev_info":[{"type":"FEN","mac":"AABBCCDDEEFF","name":"Desk",)"
      R"("ip":"10.0.0.7"}]})");

  const std::string marker = "FEN/" + prefix_ + "ZZ/action";
  testing::MosquittoSub live(svc.mqtt_host, svc.mqtt_port, "FEN/+/action");
  ASSERT_TRUE(live.Sync(marker));
  std::map<std::string, std::string> ids;  // topic -> action id
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string mac = prefix_ + fmt::format("{:02}", i);
    auto service = NewMQTTService(publisher, "FEN", mac, clock);
    ASSERT_TRUE(service);
    auto id = rows[i].send(*service);
    ASSERT_TRUE(id) << rows[i].action << ": " << id.Err().Text();
    ids[ActionTopic("FEN", mac)] = *id;
  }
  ASSERT_TRUE(live.Sync(marker));

  std::map<std::string, testing::MosquittoSub::Line> seen;
  for (const auto& l : live.Lines()) {
    if (l.topic != marker && l.topic.find(prefix_) != std::string::npos) seen[l.topic] = l;
  }
  ASSERT_EQ(seen.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string topic = ActionTopic("FEN", prefix_ + fmt::format("{:02}", i));
    const auto& line = seen[topic];
    SCOPED_TRACE(rows[i].action);
    EXPECT_EQ(line.qos, 1);
    auto msg = Decode(line.payload);
    ASSERT_TRUE(msg && msg->Header());
    EXPECT_EQ(msg->Header()->Type(), "request");
    EXPECT_EQ(msg->Header()->ID(), ids[topic]);
    EXPECT_EQ(msg->Header()->ID().size(), 36u);
    ASSERT_TRUE(msg->Header()->Extra("action"));
    EXPECT_EQ(*msg->Header()->Extra("action"), rows[i].action);
    const Json* body = std::get_if<Json>(&msg->Body());
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, rows[i].payload);
  }

  // A subscriber that comes later gets exactly the retained actions.
  testing::MosquittoSub late(svc.mqtt_host, svc.mqtt_port, "FEN/+/action");
  ASSERT_TRUE(late.Sync(marker));
  std::set<std::string> retained;
  for (const auto& l : late.Lines()) {
    if (l.retained && l.topic.find(prefix_) != std::string::npos) {
      auto msg = Decode(l.payload);
      ASSERT_TRUE(msg && msg->Header());
      retained.insert(msg->Header()->Extra("action")->get<std::string>());
      EXPECT_EQ(msg->Header()->ID(), ids[l.topic]);
      testing::Shell("mosquitto_pub -h " + svc.mqtt_host + " -p " + std::to_string(svc.mqtt_port) +
                     " -r -n -t " + l.topic);
    }
  }
  EXPECT_EQ(retained, (std::set<std::string>{"locate", "set_volume", "set_audio_src"}));
  EXPECT_EQ(sink_->Text().find("pw-from-user"), std::string::npos);
}

TEST_F(MqttClientTest, BadQoSIsRefusedAndSendsNothing) {
  TAVRI_REQUIRE_SERVICES(svc);
  auto client = Connect(Opts(svc.mqtt_host, svc.mqtt_port));
  const DeviceTopic refused{"FEN", prefix_ + "01"};
  const DeviceTopic taken{"FEN", prefix_ + "02"};
  for (const auto& qos : std::vector<std::vector<std::uint8_t>>{{1, 2}, {3}}) {
    Error err = client->Subscribe(refused, qos);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "invalid mqtt QoS byte, must be 0, 1, or 2");
    auto id =
        client->Publish(ActionTopic("FEN", refused.mac), "reboot", false, Json::object(), qos);
    ASSERT_FALSE(id);
    EXPECT_TRUE(Is(id.Err(), ErrInvalidQoS));
  }
  ASSERT_FALSE(client->Subscribe(taken, {0}));
  EXPECT_NE(sink_->Text().find("subscribed to: " + StatusTopic("FEN", taken.mac)),
            std::string::npos);

  // Nothing reached the broker: the refused status topic delivers nothing and
  // the refused action was never published.
  const std::string marker = "FEN/" + prefix_ + "ZZ/action";
  testing::MosquittoSub actions(svc.mqtt_host, svc.mqtt_port, "FEN/+/action");
  ASSERT_TRUE(actions.Sync(marker));
  testing::MosquittoPubText(svc.mqtt_host, svc.mqtt_port, StatusTopic("FEN", refused.mac), "first");
  testing::MosquittoPubText(svc.mqtt_host, svc.mqtt_port, StatusTopic("FEN", taken.mac), "second");
  ASSERT_TRUE(Eventually([&] { return receiver_.Size() == 1; }));
  EXPECT_EQ(receiver_.Macs(), std::set<std::string>{taken.mac});
  for (const auto& l : actions.Lines()) EXPECT_NE(l.topic, ActionTopic("FEN", refused.mac));

  ASSERT_FALSE(client->Unsubscribe(taken));
  EXPECT_NE(sink_->Text().find("unsubscribed from: " + StatusTopic("FEN", taken.mac)),
            std::string::npos);
}

TEST_F(MqttClientTest, DeviceResponsesSettleAwaitedActions) {
  TAVRI_REQUIRE_SERVICES(svc);
  auto client = Connect(Opts(svc.mqtt_host, svc.mqtt_port));
  const DeviceTopic dev{"TPL-PORT", prefix_ + "03"};
  ASSERT_FALSE(client->Subscribe(dev));
  std::shared_ptr<MqttClient> publisher(client.get(), [](MqttClient*) {});
  auto service = NewMQTTService(publisher, dev.platform, dev.mac);
  ASSERT_TRUE(service);

  struct Case {
    const char* what;
    std::function<ActionResult()> send;
    int code;
    bool fails;
  } cases[] = {
      {"password taken", [&] { return service->Generic().SetCredentials("pw"); }, 0, false},
      {"password refused", [&] { return service->Generic().SetCredentials("pw"); }, 4, true},
      {"reset answered with an error", [&] { return service->Generic().FactoryReset(); }, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto id = c.send();
    ASSERT_TRUE(id);
    auto response = wire::dcpv4::Response::New(*id);
    response.SetHeader("errorCode", c.code);
    if (c.code) response.SetHeader("error", "rejected");
    PublishFile(svc.mqtt_host, svc.mqtt_port, StatusTopic(dev.platform, dev.mac),
                Encode(response.Message()));
    Error err = client->Promise().Wait(*id);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Text();
    if (c.fails) {
      EXPECT_TRUE(Is(err, ErrActionFailed));
    }
  }
  // Actions nobody waits for get no promise.
  auto id = service->Generic().Reboot();
  ASSERT_TRUE(id);
  EXPECT_EQ(client->Promise().Pending(), 0u);
}

TEST_F(MqttClientTest, UnansweredPasswordChangeTimesOut) {
  TAVRI_REQUIRE_SERVICES(svc);
  auto o = Opts(svc.mqtt_host, svc.mqtt_port);
  o.keeper.default_timeout = std::chrono::milliseconds(50);
  auto client = Connect(std::move(o));
  auto id = client->Publish(ActionTopic("FEN", prefix_ + "04"), "set_cred", false,
                            Json{{"password", "pw"}});
  ASSERT_TRUE(id);
  EXPECT_TRUE(Is(client->Promise().Wait(*id), ErrPromiseTimeout));
}

TEST_F(MqttClientTest, BadStatusPayloadsAreDroppedAndDeliveryGoesOn) {
  TAVRI_REQUIRE_SERVICES(svc);
  auto o = Opts(svc.mqtt_host, svc.mqtt_port);
  o.connection.max_payload = 4096;
  auto client = Connect(std::move(o));
  const DeviceTopic dev{"FEN", prefix_ + "05"};
  ASSERT_FALSE(client->Subscribe(dev));
  auto id = client->Publish(ActionTopic(dev.platform, dev.mac), "set_cred", false,
                            Json{{"password", "pw"}});
  ASSERT_TRUE(id);

  const std::string topic = StatusTopic(dev.platform, dev.mac);
  PublishFile(svc.mqtt_host, svc.mqtt_port, topic, std::string(5000, 'x'));
  PublishFile(svc.mqtt_host, svc.mqtt_port, topic,
              std::string("\x01\x01\x00\x00\xff\xff\xff\xff junk", 13));
  testing::MosquittoPubText(svc.mqtt_host, svc.mqtt_port, topic, "{\"not\":\"binme\"}");
  PublishFile(svc.mqtt_host, svc.mqtt_port, topic,
              Encode(wire::dcpv4::Response::New(*id).Message()));
  EXPECT_FALSE(client->Promise().Wait(*id));
  EXPECT_EQ(receiver_.Size(), 3u);  // the oversized one never reached the handler
  EXPECT_NE(sink_->Text().find("5000 bytes exceed the limit of 4096"), std::string::npos);
}

TEST_F(MqttClientTest, StoredDevicesAreSubscribedAgainAfterTheBrokerRestarts) {
  if (!testing::PrivateBroker::Available()) GTEST_SKIP() << "mosquitto not installed";
  testing::PrivateBroker broker;
  ASSERT_TRUE(broker.Start());
  std::mutex mu;
  std::vector<DeviceTopic> stored = {{"FEN", prefix_ + "A1"}, {"TPL-PORT", prefix_ + "A2"}};
  auto o = Opts("127.0.0.1", broker.Port());
  o.connection.min_reconnect = std::chrono::seconds(1);
  o.connection.max_reconnect = std::chrono::seconds(1);
  o.stored_devices = [&]() -> Result<std::vector<DeviceTopic>> {
    std::lock_guard lock(mu);
    return stored;
  };
  auto client = Connect(std::move(o));
  for (const auto& d : stored) {
    ASSERT_TRUE(Eventually(
        [&] { return Count(sink_->Text(), "subscribed to: " + StatusTopic(d.platform, d.mac)); }));
  }

  broker.Stop();
  {
    std::lock_guard lock(mu);
    stored.push_back({"FEN", prefix_ + "A3"});  // adopted while the broker was away
  }
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(Eventually(
      [&] { return Count(sink_->Text(), "subscribed to: " + StatusTopic("FEN", prefix_ + "A3")); },
      std::chrono::seconds(30)));
  for (const auto& d : stored)
    testing::MosquittoPubText("127.0.0.1", broker.Port(), StatusTopic(d.platform, d.mac), "hi");
  ASSERT_TRUE(Eventually([&] { return receiver_.Size() == 3; }));
  EXPECT_EQ(receiver_.Macs(),
            (std::set<std::string>{prefix_ + "A1", prefix_ + "A2", prefix_ + "A3"}));
}

}  // namespace
}  // namespace tavri::business::device
