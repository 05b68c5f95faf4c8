// The device firmware check over the real pieces: devices in PostgreSQL, the
// firmware manager asking firmware-sim over TLS, actions through mosquitto
// (read back by a second client on the devices' side).
#include "business/device/firmware_check.hpp"
#include "toolkit/http/body_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../framework/firmware/firmware_sim.hpp"
#include "../migrated_db.hpp"
#include "business/device/mqtt_client.hpp"
#include "support/capture.hpp"
#include "support/events.hpp"
#include "support/pipe.hpp"
#include "support/services.hpp"
#include "toolkit/mqtt/client.hpp"
#include "toolkit/net/runtime.hpp"
#include "toolkit/net/timers.hpp"
#include "toolkit/uuid.hpp"
#include "wire/dcpv4_message.hpp"

namespace tavri::business::device {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Twelve upper-case hex digits unique to this run (actions on the shared broker).
std::string runMac() {
  // The hyphens are removed from a new UUID, and "02" plus its first ten digits make twelve. The
  // leading 02 marks a locally administered unicast address, so it cannot clash with a
  // manufacturer's MAC.
  std::string hex;
  for (char c : toolkit::NewUUID()) {
    if (c != '-') hex.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return "02" + hex.substr(0, 10);
}

json fen(const std::string& version, const std::string& created) {
  return json{{"product", "FEN"}, {"platform", "fen"}, {"version", version}, {"created", created}};
}

// The console core's side of the device-list bridge: what it was sent.
class ConsoleDeviceList : public framework::console::DeviceListManager {
 public:
  // Keeps the last status reported for each MAC. RemoveDevice does nothing, so a recorded status
  // stays for the rest of the test.
  Error UpdateDevices(const std::string&,
                      const std::vector<framework::console::Device>& devices) override {
    std::lock_guard lock(mu_);
    for (const auto& d : devices) status_[d.Mac] = d.FirmwareStatus;
    return {};
  }
  Error RemoveDevice(const std::string&, const std::string&) override { return {}; }
  // Returns a copy made under the lock, so a test can examine it while updates may still come in.
  std::map<std::string, std::string> Status() {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> status_;
};

// The checker reads devices from the repository and releases from the simulated server, then acts
// in three places the tests can look at: actions on the broker, recorded by the second client;
// events in events_; and statuses in console_list_.
class FirmwareCheckTest : public ::testing::Test {
 protected:
  // Missing services skip the test before anything that depends on them is built. TearDown still
  // runs after a skip, which is why it tests its pointers.
  void SetUp() override {
    std::string why;
    auto svc = tavri::testing::LoadServices(&why);
    if (!svc || !db_.Open(&why))
      GTEST_SKIP() << "services not running (start scripts/services.sh): " << why;
    // Allowed: ">=1.5.0, <3.0.0"; 2.0.0 is the newest created release within it.
    sim_ = std::make_unique<tavri::testing::FirmwareSim>(
        json::array({fen("1.5.0", "2024-01-01T00:00:00Z"), fen("3.0.0", "2024-02-01T00:00:00Z"),
                     fen("2.0.0", "2024-03-01T00:00:00Z")}));
    if (!sim_->Ready()) GTEST_SKIP() << "firmware-sim did not start";

    framework::firmware::ManagerOptions mo;
    // The host given here and the port 8443 below are what the expected upgrade URL in kURL is
    // built from.
    mo.hosts = [] {
      return Result<std::vector<framework::console::Host>>(
          std::vector<framework::console::Host>{{"192.0.2.1", "255.255.255.0"}});
    };
    manager_ = std::make_unique<framework::firmware::Manager>(log("FirmwareManager"), mo);
    framework::firmware::Settings s;
    s.http_public = toolkit::Config(json{{"port", 8443}});
    // The sku key is in lower case while devices carry the platform "FEN": the lookup uses the
    // lower-cased platform, as the "sku[xyz]" error in UpgradeAction shows.
    s.firmware = toolkit::Config(json{
        {"metadataHost", sim_->Host()},
        {"sku",
         {{"fen", {{"product", "FEN"}, {"platform", "fen"}, {"constraint", ">=1.5.0, <3.0.0"}}}}}});
    s.ca_file = sim_->CAFile();
    manager_->Subscribe(subject_, s);
    releases_ = std::make_unique<ManagerReleases>(*manager_);

    // Only the database is supplied; these tests need none of the repository's other
    // collaborators.
    repo_ = std::make_unique<Repo>(db_.db(), nullptr, nullptr, nullptr);

    const std::string url = "tcp://" + svc->mqtt_host + ":" + std::to_string(svc->mqtt_port);
    toolkit::mqtt::Options side;
    side.url = url;
    // Callbacks are posted to the runtime, so the handler below runs off the test's thread. That
    // is why actions_ is guarded by mu_.
    side.executor = [this](std::function<void()> fn) { runtime_.Post(std::move(fn)); };
    side.ack_timeout = 5s;
    side_ = std::make_unique<toolkit::mqtt::Client>(std::move(side));
    ASSERT_FALSE(side_->Connect());
    // The devices' side subscribes before the checker's own client connects, so no action can be
    // published before someone is listening.
    ASSERT_FALSE(side_->Subscribe("FEN/+/action", 1, [this](const toolkit::mqtt::Message& m) {
      auto msg = wire::dcpv4::CreateMessage(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(m.payload.data()), m.payload.size()));
      const wire::Json* body = msg ? std::get_if<wire::Json>(&msg->Body()) : nullptr;
      const wire::Json* action = (msg && msg->Header()) ? msg->Header()->Extra("action") : nullptr;
      // Messages that do not decode, have no JSON body or name no action are dropped, so the tests
      // count real actions only.
      if (!body || !action) return;
      std::lock_guard lock(mu_);
      actions_[m.topic].push_back({action->get<std::string>(), *body});
    }));

    MqttClientOptions o;
    o.connection.url = url;
    o.connection.executor = [this](std::function<void()> fn) { runtime_.Post(std::move(fn)); };
    o.connection.ack_timeout = 5s;
    o.keeper.timers = toolkit::net::Timers(runtime_);
    o.keeper.default_timeout = 50ms;
    o.log = log("mqtt");
    mqtt_ = std::make_shared<MqttClient>(std::move(o));
    ASSERT_FALSE(mqtt_->Connect());
  }

  void TearDown() override {
    // The checker goes first because it holds plain pointers to other members and may have a run
    // pending.
    checker_.reset();
    if (mqtt_) mqtt_->Close();
    // The subscription handler locks mu_ and writes actions_. Both are declared after side_ and so
    // are destroyed before it, hence the client is closed here while they still exist.
    if (side_) side_->Close();
  }

  // All loggers write to one sink, so a test can search sink_->Text() without knowing which
  // component logged a line.
  std::shared_ptr<toolkit::Logger> log(const std::string& topic) {
    return tavri::testing::MemoryLogger(topic, sink_);
  }

  // Apart from the logger and the publisher, which are shared, the dependencies are plain pointers
  // to fixture members. They must outlive the checker.
  FWCheckerDeps deps(const std::string& cron = "") {
    FWCheckerDeps d;
    d.log = log(kFirmwareLogger);
    d.check_cron = cron;
    d.releases = releases_.get();
    d.devices = repo_.get();
    d.devlist = &devlist_;
    d.publisher = mqtt_;
    d.events = &events_;
    d.scheduler = &scheduler_;
    return d;
  }
  // Without the run after start, unless a test asks for it.
  FWChecker& checker(FWCheckerOptions o = {std::chrono::milliseconds(-1), 20ms},
                     const std::string& cron = "") {
    // The new checker is built before the assignment destroys the old one. A test that wants a
    // second checker without such an overlap has to reset checker_ first.
    checker_ = NewFWChecker(deps(cron), o);
    return *checker_;
  }

  // Stores a device that differs from the others in ID, MAC, firmware and, if asked, state. The
  // platform is fixed to FEN, the one the settings have a constraint for.
  Device stored(const std::string& firmware, const State& state = kConnected) {
    Device d;
    d.ID = toolkit::NewUUID();
    d.Name = "Speaker " + firmware;
    d.Mac = runMac();
    d.Platform = "FEN";
    d.SysID = "aa04";
    d.Firmware = firmware;
    d.IP = "10.1.2.3";
    d.State = state;
    EXPECT_FALSE(repo_->Create(d));
    return d;
  }

  // The actions published to the device, waiting up to 5 s for `n` of them.
  std::vector<std::pair<std::string, wire::Json>> actions(const Device& d, std::size_t n = 1) {
    const std::string topic = "FEN/" + d.Mac + "/action";
    // The outcome of the wait is ignored on purpose: after a timeout the caller gets whatever
    // arrived, and its own size check reports the shortfall.
    tavri::testing::Eventually([&] {
      std::lock_guard lock(mu_);
      return actions_[topic].size() >= n;
    });
    std::lock_guard lock(mu_);
    return actions_[topic];
  }
  // Does not wait, so a count of zero means something only after the actions expected for other
  // devices have arrived. The tests call it after actions() for that reason.
  std::size_t actionCount(const Device& d) {
    std::lock_guard lock(mu_);
    return actions_["FEN/" + d.Mac + "/action"].size();
  }

  // The URL names the console's own firmware route, not the simulated server, with the product and
  // file as its last two parts.
  const std::string kURL = "https://192.0.2.1:8443/api/v1/firmware/FEN/fen-2.0.0.bin";

  tavri::testing::MigratedDb db_;
  std::unique_ptr<tavri::testing::FirmwareSim> sim_;
  std::shared_ptr<tavri::testing::MemorySink> sink_ =
      std::make_shared<tavri::testing::MemorySink>();
  toolkit::Subject<framework::console::Firmware> subject_;
  std::unique_ptr<framework::firmware::Manager> manager_;
  std::unique_ptr<ManagerReleases> releases_;
  std::unique_ptr<Repo> repo_;
  // Members are destroyed in reverse order of declaration. The runtime stands before both MQTT
  // clients because their executors post to it.
  toolkit::net::Runtime runtime_{1, 1};
  std::unique_ptr<toolkit::mqtt::Client> side_;
  std::shared_ptr<MqttClient> mqtt_;
  tavri::testing::RecordingEvents events_;
  ConsoleDeviceList console_list_;
  // This initialiser calls log(), which uses sink_, and refers to console_list_, so both must be
  // declared above it.
  framework::console::VelmoDevList devlist_{log("velmo"), console_list_};
  toolkit::cron::Mgr scheduler_;
  std::unique_ptr<FWChecker> checker_;
  std::mutex mu_;
  // Keyed by full topic, with one name and body pair per action in order of arrival.
  std::map<std::string, std::vector<std::pair<std::string, wire::Json>>> actions_;
};

// The latest release is 2.0.0, since 3.0.0 falls outside the exclusive upper bound. Devices at
// 1.8.0 and 1.0.0 are listed, the latter even though it is disconnected; 2.0.0 is current, and
// 3.5.0 is not offered a downgrade.
TEST_F(FirmwareCheckTest, CheckListsOnlyDevicesBehindTheLatest) {
  const Device current = stored("2.0.0");
  const Device behind = stored("1.8.0");
  const Device below = stored("1.0.0", kDisconnected);
  const Device ahead = stored("3.5.0");
  auto list = checker().Check();
  ASSERT_TRUE(list.Ok());
  std::vector<std::string> macs;
  for (const auto& u : *list) macs.push_back(u["device"]["mac"].get<std::string>());
  // The vectors are compared in order, so the list must also follow the order in which the devices
  // were stored.
  EXPECT_EQ(macs, (std::vector<std::string>{behind.Mac, below.Mac}));
  const auto& first = (*list)[0];
  EXPECT_EQ(first["latest_fw"]["version"], "2.0.0");
  EXPECT_EQ(first["latest_fw"]["filename"], "FEN/fen-2.0.0.bin");
  EXPECT_EQ(first.begin().key(), "device");
  (void)current;
  (void)ahead;
}

// The lower bound of the constraint, 1.5.0, divides the devices: 1.0.0 and 1.4.0 must be upgraded,
// while 1.8.0 is allowed and merely offered 2.0.0. A disconnected device below the minimum gets
// neither an action nor a place in the event.
TEST_F(FirmwareCheckTest, DailyCheckUpgradesConnectedDevicesBelowTheMinimumAndAnnouncesTheOthers) {
  const Device optional = stored("1.8.0");
  const Device forced = stored("1.0.0");
  const Device forced_too = stored("1.4.0");
  const Device away = stored("1.0.0", kDisconnected);
  // The check is called directly, so the test depends on neither the cron schedule nor the delayed
  // first run.
  checker().dailyCheck();

  for (const Device* d : {&forced, &forced_too}) {
    const auto sent = actions(*d);
    ASSERT_EQ(sent.size(), 1u) << d->Mac;
    EXPECT_EQ(sent[0].first, "fw_upgrade");
    EXPECT_EQ(sent[0].second, (wire::Json{{"fw_url", kURL}}));
  }
  const auto events = events_.All();
  // Optional updates are announced together, as one event with an array, and devices upgraded by
  // force are not in it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "FW_UPDATE_AVAILABLE");
  ASSERT_TRUE(events[0].payload.is_array());
  ASSERT_EQ(events[0].payload.size(), 1u);
  EXPECT_EQ(events[0].payload[0]["device"]["mac"], optional.Mac);
  EXPECT_EQ(actionCount(optional), 0u);
  EXPECT_EQ(actionCount(away), 0u);
  // Every device behind the latest release is flagged in the console's list.
  const auto flagged = console_list_.Status();
  for (const Device* d : {&optional, &forced, &forced_too, &away}) {
    // The count is tested first because at() throws for a missing key; a device that was never
    // flagged then compares as an empty string.
    EXPECT_EQ(flagged.count(d->Mac) ? flagged.at(d->Mac) : "", "updateAvailable") << d->Mac;
  }
  const std::string logs = sink_->Text();
  EXPECT_NE(logs.find("check running..."), std::string::npos);
  EXPECT_NE(logs.find("device[" + away.Mac + "] is not connected, skipping upgrade"),
            std::string::npos);
}

TEST_F(FirmwareCheckTest, UpgradeAction) {
  const Device current = stored("2.0.0");
  const Device behind = stored("1.9.0");
  auto& c = checker();

  Service none = NewService(mqtt_, current.Platform, current.Mac);
  // Asking for an upgrade of a current device is an error of its own kind, ErrNoUpdate, so a
  // caller can tell it from a failed comparison.
  auto refused = c.Upgrade(none, current);
  ASSERT_FALSE(refused.Ok());
  EXPECT_TRUE(Is(refused.Err(), ErrNoUpdate));
  EXPECT_EQ(refused.Err().Text(), "no fw upgrade available");

  Service svc = NewService(mqtt_, behind.Platform, behind.Mac);
  auto id = c.Upgrade(svc, behind);
  ASSERT_TRUE(id.Ok()) << id.Err().Text();
  EXPECT_FALSE(id->empty());
  const auto sent = actions(behind);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second["fw_url"], kURL);

  // The copy keeps the old firmware and changes only the platform, which has no constraint in the
  // settings. The error therefore comes from the comparison, before any version is judged.
  Device odd = behind;
  odd.Platform = "XYZ";
  auto failed = c.Upgrade(svc, odd);
  ASSERT_FALSE(failed.Ok());
  EXPECT_EQ(failed.Err().Text(),
            "comparing fw: \"comparing fw versions: sku[xyz]: constraint not found in config\"");
}

// Right after adoption a single device is checked, and each of the three outcomes, offered, forced
// and current, returns no error. Upgrade, in contrast, reports a current device as ErrNoUpdate.
TEST_F(FirmwareCheckTest, AfterAdoption) {
  const Device optional = stored("1.6.0");
  const Device forced = stored("0.9.0");
  const Device current = stored("2.0.0");
  auto& c = checker();
  for (const Device* d : {&optional, &forced, &current}) {
    auto svc = NewMQTTService(mqtt_, d->Platform, d->Mac);
    ASSERT_TRUE(svc.Ok());
    EXPECT_FALSE(c.CheckAndUpgrade(*d, *svc)) << d->Mac;
  }
  // One object for the optional update, an upgrade for the forced one.
  const auto events = events_.All();
  ASSERT_EQ(events.size(), 1u);
  // Here the payload is a single object, whereas the daily check sends an array under the same
  // conditions, so a receiver has to cope with both shapes.
  EXPECT_TRUE(events[0].payload.is_object());
  EXPECT_EQ(events[0].payload["device"]["mac"], optional.Mac);
  EXPECT_EQ(events[0].payload["latest_fw"]["version"], "2.0.0");
  EXPECT_EQ(actions(forced).at(0).first, "fw_upgrade");
  EXPECT_EQ(actionCount(optional), 0u);
  EXPECT_EQ(actionCount(current), 0u);
  // Only the optional update is flagged; a current device is left alone.
  EXPECT_EQ(console_list_.Status(),
            (std::map<std::string, std::string>{{optional.Mac, "updateAvailable"}}));

  // An unreachable firmware server: the comparison's error, quoted.
  sim_->Control("PUT", "/metadata", R"({"mode": "error", "status": 502, "body": "gone"})");
  // The server now answers 502, and its body "gone" appears in the error. That shows the
  // comparison asks the server again instead of reusing the metadata from the earlier checks.
  auto svc = NewMQTTService(mqtt_, optional.Platform, optional.Mac);
  EXPECT_EQ(c.CheckAndUpgrade(optional, *svc).Text(),
            "comparing fw: \"comparing fw versions: error from remove server: gone\"");
}

TEST_F(FirmwareCheckTest, ScheduleAndTheRunAfterStart) {
  const Device optional = stored("1.6.0");
  // With a start delay of 30 ms and no schedule, the event awaited below can only come from the
  // run after start.
  checker({30ms, 20ms}, "");
  EXPECT_NE(sink_->Text().find("registering fw check cron: "), std::string::npos);
  // The run after start announces the optional update.
  ASSERT_TRUE(tavri::testing::Eventually([&] { return !events_.All().empty(); }));
  EXPECT_TRUE(events_.All()[0].payload.is_array());

  // The first checker is destroyed before the second is built, so the two do not overlap on the
  // shared scheduler.
  checker_.reset();
  checker({std::chrono::milliseconds(-1), 20ms}, "0 3 * * *");
  std::vector<std::string> jobs;
  for (const auto& e : scheduler_.Entries()) jobs.push_back(e.name + " " + e.spec);
  // There must be exactly one job: neither the empty schedule nor the destroyed checker may leave
  // an entry.
  EXPECT_EQ(jobs, std::vector<std::string>{"fwcheck 0 3 * * *"});
}

}  // namespace
}  // namespace tavri::business::device

namespace tavri::business::device {
namespace {

// The manager gets no settings, so a request that passes the checks ends in a 500 and the 400 rows
// show what is refused earlier. The product ".." yields the path error, not the unsupported one,
// so the path is checked first. Product names are matched with case, as "fen" is refused.
TEST(UpgradeFWRoute, RefusesBeforeAnyDelivery) {
  framework::firmware::Manager manager(tavri::testing::MemoryLogger(
      "FirmwareManager", std::make_shared<tavri::testing::MemorySink>()));
  struct Case {
    std::string product, file;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"fen", "fen-2.0.0.bin", 400, "tavri-play doesn't support fen"},
      {"UNKNOWN", "a.bin", 400, "tavri-play doesn't support UNKNOWN"},
      {"FEN", "..", 400, "invalid firmware path \"FEN\"/\"..\""},
      {"FEN", "a/b.bin", 400, "invalid firmware path \"FEN\"/\"a/b.bin\""},
      {"..", "a.bin", 400, "invalid firmware path \"..\"/\"a.bin\""},
      {"FEN", "", 400, "invalid firmware path \"FEN\"/\"\""},
      // Without firmware settings the manager has no liaison.
      {"FEN", "fen-2.0.0.bin", 500, "fw client unavailable, likely due to lack of config"},
      {"TPL-PORT", "tpl.bin", 500, "fw client unavailable, likely due to lack of config"},
  };
  for (const auto& c : cases) {
    toolkit::http::Request req;
    // The path variables are set by hand in place of a router, which lets names such as "a/b.bin"
    // reach the handler.
    req.vars = {{"product", c.product}, {"file", c.file}};
    toolkit::http::Response resp;
    toolkit::http::Context ctx(req, resp);
    UpgradeFW(manager, ctx);
    // An answer of the delivery comes through the deferred answer.
    if (auto deferred = resp.deferred) {
      // The handle was copied out of resp beforehand because this callback replaces resp,
      // including its deferred member.
      deferred->OnComplete([&](toolkit::http::Response r) { resp = std::move(r); });
    }
    EXPECT_EQ(resp.status, c.status) << c.product << "/" << c.file;
    // With exceptions turned off, a malformed body gives a discarded value, which the next check
    // reports together with the body text.
    auto body = json::parse(resp.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << resp.body;
    EXPECT_EQ(body["err"]["metadata"]["error"], c.text) << resp.body;
    EXPECT_EQ(body["err"]["msg"], c.status == 400 ? "Bad Request" : "Internal Server Error");
  }
}

}  // namespace
}  // namespace tavri::business::device
