/*
 * Checks the MQTT client end to end, along with topic filter matching and config parsing. A
 * message goes from the client or a mosquitto command line tool to the broker and back to a
 * subscription, whose handler runs on a runtime worker through Options::executor. The test thread
 * then polls with Eventually, because delivery is asynchronous. Client calls return an Error that
 * is true on failure, so ASSERT_FALSE means success. The log is captured in memory, and several
 * tests find dropped messages or handler faults there. Topics start with a random prefix, which
 * keeps runs that share a broker apart.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.hpp"
#include "support/services.hpp"
#include "support/tempdir.hpp"
#include "toolkit/mqtt/client.hpp"
#include "toolkit/mqtt/mqtt_peers.hpp"
#include "toolkit/net/runtime.hpp"
#include "toolkit/uuid.hpp"

namespace tavri::toolkit::mqtt {
namespace {

using testing::Eventually;

// What a handler saw, safe to read from the test thread.
class Inbox {
 public:
  // The handler holds a pointer to this Inbox, not a copy of it, so handlers from several calls
  // would append to the same list. The lock is taken inside the handler because it runs on a
  // runtime worker.
  Handler Collect() {
    return [this](const Message& m) {
      std::lock_guard lock(mu_);
      got_.push_back(m);
    };
  }
  // Returns a copy made under the lock, so a test can index or walk the result while handlers go
  // on appending.
  std::vector<Message> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::size_t Size() const { return Got().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<Message> got_;
};

// The fixture's members outlive the Client, which is a local of the test body. The executor can
// therefore capture the fixture by pointer.
class MqttClientTest : public ::testing::Test {
 protected:
  Options Opts(const std::string& host, int port) {
    Options o;
    o.url = "tcp://" + host + ":" + std::to_string(port);
    o.executor = [this](std::function<void()> fn) { runtime_.Post(std::move(fn)); };
    o.log = testing::MemoryLogger("mqtt", sink_);
    o.ack_timeout = std::chrono::seconds(5);
    return o;
  }
  // Each call gives a new prefix, so a test that uses several related topics calls it once and
  // keeps the result.
  std::string Prefix() { return "t-" + NewUUID().substr(0, 8); }

  // One worker: tasks run in the order they were posted, across topics too.
  net::Runtime runtime_{1, 1};
  std::shared_ptr<testing::MemorySink> sink_ = std::make_shared<testing::MemorySink>();
};

// Pins down the wildcard edges. "+" stands for exactly one level, which may be empty: "a/+/c"
// matches "a//c", but "a/+" does not match "a". "#" also covers its parent level, so "FEN/#"
// matches plain "FEN". Without a wildcard, the number of levels must be equal in both directions.
TEST(TopicMatchesTest, Filters) {
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  } cases[] = {
      {"FEN/AABB/status", "FEN/AABB/status", true},
      {"FEN/AABB/status", "FEN/AABB/action", false},
      {"+/+/status", "FEN/AABB/status", true},
      {"+/status", "FEN/AABB/status", false},
      {"FEN/#", "FEN/AABB/status", true},
      {"FEN/#", "FEN", true},
      {"#", "a/b/c", true},
      {"a/b", "a/b/c", false},
      {"a/b/c", "a/b", false},
      {"a/+", "a", false},
      {"a/+/c", "a//c", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TopicMatches(c.filter, c.topic), c.match) << c.filter << " " << c.topic;
}

// The section's "host" holds a whole URL with scheme and port and lands in url unchanged.
// "keepAlive" is text with a unit, so "45s" becomes 45 seconds.
TEST(MqttOptionsTest, FromConfigSection) {
  auto cfg = Config::Parse(
      R"({"host":"ssl://broker:8883","clientId":"tp-1","username":"svc","password":"pw",
                               "caFile":"/ca.pem","certFile":"/c.pem","keyFile":"/k.pem","keepAlive":"45s"})");
  ASSERT_TRUE(cfg);
  Options o = OptionsFromConfig(*cfg);
  EXPECT_EQ(o.url, "ssl://broker:8883");
  EXPECT_EQ(o.client_id, "tp-1");
  EXPECT_EQ(o.username, "svc");
  EXPECT_EQ(o.password, "pw");
  EXPECT_EQ(o.tls.ca_file, "/ca.pem");
  EXPECT_EQ(o.tls.cert_file, "/c.pem");
  EXPECT_EQ(o.tls.key_file, "/k.pem");
  EXPECT_EQ(o.keep_alive, std::chrono::seconds(45));
  // Absent keys leave the built-in connection defaults.
  EXPECT_EQ(OptionsFromConfig(*Config::Parse(R"({"host":"tcp://h:1"})")).keep_alive,
            std::chrono::seconds(30));
}

TEST_F(MqttClientTest, PublishedBytesReachAPlainSubscriberWithFlagAndQos) {
  TAVRI_REQUIRE_SERVICES(svc);
  Client client(Opts(svc.mqtt_host, svc.mqtt_port));
  ASSERT_FALSE(client.Connect());
  const std::string prefix = Prefix();
  // The length has to be given: the literal starts with a zero byte, and a string built from the
  // bare pointer would be empty. It is 3 escaped bytes plus the 7 of " binary", 10 in all.
  const std::string bytes("\x00\x01\xff binary", 10);

  testing::MosquittoSub live(svc.mqtt_host, svc.mqtt_port, prefix + "/#");
  // The subscriber must be in place before the publishes, since a broker does not keep unretained
  // messages for one that comes later.
  ASSERT_TRUE(live.Sync(prefix + "/marker"));
  ASSERT_FALSE(client.Publish(prefix + "/q1", bytes, 1, false));
  ASSERT_FALSE(client.Publish(prefix + "/q0", "zero", 0, false));
  ASSERT_FALSE(client.Publish(prefix + "/kept", "kept", 1, true));
  // Syncing once more before Lines() is read gives the three messages above time to come through.
  ASSERT_TRUE(live.Sync(prefix + "/marker"));
  std::map<std::string, testing::MosquittoSub::Line> seen;
  for (const auto& l : live.Lines()) seen[l.topic] = l;
  EXPECT_EQ(seen[prefix + "/q1"].payload, bytes);
  EXPECT_EQ(seen[prefix + "/q1"].qos, 1);
  EXPECT_EQ(seen[prefix + "/q0"].qos, 0);

  // Only the retained one is handed to a subscriber that comes later.
  testing::MosquittoSub late(svc.mqtt_host, svc.mqtt_port, prefix + "/#");
  ASSERT_TRUE(late.Sync(prefix + "/marker"));
  std::vector<std::string> retained;
  for (const auto& l : late.Lines()) {
    // A broker sets the retain flag on stored messages that it sends because of a new
    // subscription, so this leaves out live traffic.
    if (l.retained) retained.push_back(l.topic + "=" + l.payload);
  }
  EXPECT_EQ(retained, std::vector<std::string>{prefix + "/kept=kept"});
  // In MQTT an empty payload with the retain flag removes the stored message. As the prefix is
  // random, each run would otherwise leave one more topic behind at the broker.
  EXPECT_FALSE(client.Publish(prefix + "/kept", "", 1, true));  // clears it
}

TEST_F(MqttClientTest, HandlersRunInArrivalOrderAndSurviveAFault) {
  TAVRI_REQUIRE_SERVICES(svc);
  Client client(Opts(svc.mqtt_host, svc.mqtt_port));
  ASSERT_FALSE(client.Connect());
  const std::string topic = Prefix() + "/order";
  std::mutex mu;
  std::vector<std::string> got;
  // "boom" throws before it is stored, so got holds just the numbers and got[i] can be compared
  // with i directly. The fault comes first, which makes the 300 later messages the proof that
  // delivery goes on.
  ASSERT_FALSE(client.Subscribe(topic, 1, [&](const Message& m) {
    if (m.payload == "boom") throw std::runtime_error("handler fault");
    std::lock_guard lock(mu);
    got.push_back(m.payload);
  }));
  ASSERT_FALSE(client.Publish(topic, "boom", 1, false));
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) ASSERT_FALSE(client.Publish(topic, std::to_string(i), 1, false));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == kCount;
  }));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], std::to_string(i));
  // The exception's own text has to reach the log, not merely the fact that something failed.
  EXPECT_NE(sink_->Text().find("handler fault"), std::string::npos);
}

TEST_F(MqttClientTest, OversizedPayloadIsDroppedAndLogged) {
  TAVRI_REQUIRE_SERVICES(svc);
  Options o = Opts(svc.mqtt_host, svc.mqtt_port);
  o.max_payload = 16;
  Client client(o);
  ASSERT_FALSE(client.Connect());
  const std::string topic = Prefix() + "/size";
  Inbox inbox;
  ASSERT_FALSE(client.Subscribe(topic, 1, inbox.Collect()));
  testing::TempDir dir;
  // 17 bytes is one above max_payload, the smallest size that must be dropped.
  testing::WriteFile(dir.Path() / "big", std::string(17, 'x'));
  testing::MosquittoPub(svc.mqtt_host, svc.mqtt_port, topic, dir / "big");
  testing::MosquittoPubText(svc.mqtt_host, svc.mqtt_port, topic, "small");
  // The small message is sent after the big one, so finding it as the single entry shows that the
  // big one was skipped and that the subscription still works.
  ASSERT_TRUE(Eventually([&] { return inbox.Size() == 1; }));
  EXPECT_EQ(inbox.Got()[0].payload, "small");
  EXPECT_NE(sink_->Text().find("17 bytes exceed the limit of 16"), std::string::npos);
}

TEST_F(MqttClientTest, FullQueueDropsNewMessages) {
  TAVRI_REQUIRE_SERVICES(svc);
  // Two workers: one held by the handler, one for the log lines.
  net::Runtime runtime(1, 2);
  Options o = Opts(svc.mqtt_host, svc.mqtt_port);
  // The limit counts waiting messages and leaves out the one the handler is busy with.
  o.queue_limit = 2;
  o.executor = [&runtime](std::function<void()> fn) { runtime.Post(std::move(fn)); };
  Client client(o);
  ASSERT_FALSE(client.Connect());
  const std::string topic = Prefix() + "/queue";
  std::atomic<bool> entered{false}, release{false};
  Inbox inbox;
  auto collect = inbox.Collect();
  ASSERT_FALSE(client.Subscribe(topic, 1, [&](const Message& m) {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    collect(m);
  }));
  ASSERT_FALSE(client.Publish(topic, "0", 1, false));
  // Message "0" must have left the queue before the others are sent. If it were still waiting, it
  // would take one of the two places and the count of drops would change.
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  for (int i = 1; i < 5; ++i) ASSERT_FALSE(client.Publish(topic, std::to_string(i), 1, false));
  // The first is being handled, two wait, two are dropped.
  ASSERT_TRUE(Eventually([&] {
    // Counts the drop lines by searching on from one past each hit. Of "1" to "4", the first two
    // fill the queue, so "3" and "4" give one line each.
    const std::string log = sink_->Text();
    std::size_t n = 0;
    for (auto at = log.find("messages already wait"); at != std::string::npos;
         at = log.find("messages already wait", at + 1)) {
      ++n;
    }
    return n == 2;
  }));
  // Released only after both drops are logged. Earlier, the queue could drain and let "3" in.
  release = true;
  ASSERT_TRUE(Eventually([&] { return inbox.Size() == 3; }));
  std::vector<std::string> payloads;
  for (const auto& m : inbox.Got()) payloads.push_back(m.payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(MqttClientTest, WaitingMessagesOfOneKeyCoalesceInPlace) {
  TAVRI_REQUIRE_SERVICES(svc);
  Options o = Opts(svc.mqtt_host, svc.mqtt_port);
  // "s..." messages state a condition (latest wins); the others all count.
  o.coalesce_key = [](const std::string&, const std::string& payload) {
    // rfind with position 0 looks only at the start of the payload, so "s1" gets the key and "e1"
    // does not.
    return payload.rfind('s', 0) == 0 ? std::string("state") : std::string();
  };
  Client client(o);
  ASSERT_FALSE(client.Connect());
  const std::string topic = Prefix() + "/coalesce";
  std::atomic<bool> entered{false}, release{false};
  Inbox inbox;
  auto collect = inbox.Collect();
  ASSERT_FALSE(client.Subscribe(topic, 1, [&](const Message& m) {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    collect(m);
  }));
  ASSERT_FALSE(client.Publish(topic, "s0", 1, false));
  // With "s0" already in the handler, later states cannot replace it.
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  // The queue goes from s1, e1 to s2, e1 when s2 takes the place of s1, then to s2, e1, e2, and at
  // last to s3, e1, e2. Together with "s0" that makes four deliveries out of six messages.
  for (const char* p : {"s1", "e1", "s2", "e2", "s3"}) ASSERT_FALSE(client.Publish(topic, p, 1, false));
  // The broker delivers in order; give the last one time to arrive and queue.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  release = true;
  ASSERT_TRUE(Eventually([&] { return inbox.Size() == 4; }));
  // Leaves time for an unwanted fifth delivery to show up before the list is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::string> payloads;
  for (const auto& m : inbox.Got()) payloads.push_back(m.payload);
  // The one being handled stays; the newest state takes the place of the first waiting one.
  EXPECT_EQ(payloads, (std::vector<std::string>{"s0", "s3", "e1", "e2"}));
}

// That a message does not arrive cannot be polled for, so a second subscription serves as a fence:
// once its message is in, the other one would have been in as well.
TEST_F(MqttClientTest, UnsubscribedTopicIsNoLongerDelivered) {
  TAVRI_REQUIRE_SERVICES(svc);
  Client client(Opts(svc.mqtt_host, svc.mqtt_port));
  ASSERT_FALSE(client.Connect());
  const std::string prefix = Prefix();
  Inbox gone, stays;
  ASSERT_FALSE(client.Subscribe(prefix + "/gone", 1, gone.Collect()));
  ASSERT_FALSE(client.Subscribe(prefix + "/stays", 1, stays.Collect()));
  ASSERT_FALSE(client.Unsubscribe(prefix + "/gone"));
  ASSERT_FALSE(client.Publish(prefix + "/gone", "x", 1, false));
  ASSERT_FALSE(client.Publish(prefix + "/stays", "y", 1, false));
  // One connection and one worker: "gone" would have been handled first.
  ASSERT_TRUE(Eventually([&] { return stays.Size() == 1; }));
  EXPECT_EQ(gone.Size(), 0u);
}

TEST_F(MqttClientTest, ClosedClientRefusesWorkAndStopsDelivery) {
  TAVRI_REQUIRE_SERVICES(svc);
  Client client(Opts(svc.mqtt_host, svc.mqtt_port));
  ASSERT_FALSE(client.Connect());
  const std::string topic = Prefix() + "/closed";
  Inbox inbox;
  ASSERT_FALSE(client.Subscribe(topic, 1, inbox.Collect()));
  client.Close();
  EXPECT_FALSE(client.Connected());
  Error err = client.Publish(topic, "late", 1, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "publishing to " + topic + ": not connected");
  // A true Error is the expected result here: subscribing after Close() is refused just as
  // publishing is.
  EXPECT_TRUE(client.Subscribe(topic, 1, inbox.Collect()));
  client.Close();  // twice is harmless
}

TEST_F(MqttClientTest, ConnectToNoBrokerFails) {
  Options o = Opts("127.0.0.1", testing::FreeLoopbackPort());
  o.connect_timeout = std::chrono::seconds(2);
  Client client(o);
  Error err = client.Connect();
  ASSERT_TRUE(err);
  // rfind with position 0 makes this a prefix check. The reason after the last colon is left open,
  // because its wording depends on the system.
  EXPECT_EQ(err.Text().rfind("mqtt: connecting to " + o.url + ": ", 0), 0u) << err.Text();
  EXPECT_TRUE(client.Publish("a/b", "x", 1, false));
}

TEST_F(MqttClientTest, SubscriptionsComeBackAfterTheBrokerRestarts) {
  if (!testing::PrivateBroker::Available()) GTEST_SKIP() << "mosquitto not installed";
  testing::PrivateBroker broker;
  ASSERT_TRUE(broker.Start());
  std::atomic<int> reconnects{0};
  // The URL is fixed here, before the restart, so the reconnect can succeed only if the broker
  // comes back on the same port.
  Options o = Opts("127.0.0.1", broker.Port());
  // Equal bounds keep the wait between attempts at one second, which leaves room for many attempts
  // within the 30 seconds allowed below.
  o.min_reconnect = std::chrono::seconds(1);
  o.max_reconnect = std::chrono::seconds(1);
  o.on_connected = [&](bool reconnected) {
    if (reconnected) ++reconnects;
  };
  Client client(o);
  ASSERT_FALSE(client.Connect());
  const std::string topic = Prefix() + "/restart";
  Inbox inbox;
  ASSERT_FALSE(client.Subscribe(topic, 1, inbox.Collect()));

  broker.Stop();
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(Eventually([&] { return reconnects.load() == 1; }, std::chrono::seconds(30)));
  // The test does not subscribe again, so this arrives only if the client has restored the
  // subscription by the time it reports the reconnect.
  testing::MosquittoPubText("127.0.0.1", broker.Port(), topic, "after restart");
  ASSERT_TRUE(Eventually([&] { return inbox.Size() == 1; }));
  EXPECT_EQ(inbox.Got()[0].payload, "after restart");
  EXPECT_NE(sink_->Text().find("reconnected to " + o.url + ", 1 of 1 subscriptions restored"),
            std::string::npos);
}

}  // namespace
}  // namespace tavri::toolkit::mqtt
