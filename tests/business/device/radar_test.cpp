// The discovery radar against a real database: discovery replies in the
// device family's own format become candidates, adopted devices stay out,
// restored ones are synchronised and adopted, and entries expire.
#include "business/device/radar.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "../migrated_db.hpp"
#include "discovery_replies.hpp"
#include "support/capture.hpp"
#include "support/events.hpp"
#include "toolkit/clock.hpp"

namespace tavri::business::device {
namespace {

namespace disc = wire::discovery;
using testing::QueuedSource;
using testing::RecordingEvents;
using testing::Reply;

constexpr char kAppID[] = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";

// The device id as another implementation computes it.
std::string pythonUuid3(const std::string& ns, const std::string& name) {
  return testing::Shell(fmt::format("/usr/bin/python3 -c 'import uuid; print(uuid.uuid3(uuid.UUID(\"{}\"), \"{}\"))'",
                                    ns, name))
      .substr(0, 36);
}

class RadarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!db_.Open(&why)) GTEST_SKIP() << "services not running (start scripts/services.sh): " << why;
    repo_ = std::make_unique<Repo>(db_.db(), nullptr, nullptr, nullptr);
    RadarOptions opt;
    opt.tick = std::chrono::hours(1);  // ticks are driven by the test
    opt.clock = &clock_;
    opt.default_username = "fu";
    opt.default_password = "fp";
    opt.max_entries = 8;
    radar_ = std::make_unique<Radar>(testing::MemoryLogger("radar", log_), source_, *repo_, &events_,
                                     [this](const NewDevice& d) {
                                       std::lock_guard lock(mu_);
                                       adopted_.push_back(d);
                                       return Error();
                                     },
                                     kAppID, runtime_, opt);
  }
  void TearDown() override {
    if (radar_) radar_->Stop();
  }

  void see(const Reply& r) { radar_->Handle(r.Message()); }
  std::vector<NewDevice> autoAdopted() {
    std::lock_guard lock(mu_);
    return adopted_;
  }
  std::string idOf(const Reply& r) { return *radar_->DeviceID(r.Mac()); }

  // A stored record for the reply's device.
  void store(const Reply& r, bool pending_restore) {
    Device d;
    d.ID = idOf(r);
    d.Name = "Kitchen";
    d.Mac = r.Mac();
    d.IP = "10.1.1.1";
    d.Firmware = "4.0.0";
    d.Platform = "TPL-PORT";
    d.SysID = "aa04";
    d.State = kDisconnected;
    d.Username = "installer";
    d.PendingRestore = pending_restore;
    ASSERT_FALSE(repo_->Create(d));
  }

  testing::MigratedDb db_;
  toolkit::ManualClock clock_;
  std::shared_ptr<testing::MemorySink> log_ = std::make_shared<testing::MemorySink>();
  toolkit::net::Runtime runtime_{1, 2};
  RecordingEvents events_;
  QueuedSource source_;
  std::unique_ptr<Repo> repo_;
  std::unique_ptr<Radar> radar_;
  std::mutex mu_;
  std::vector<NewDevice> adopted_;
};

TEST_F(RadarTest, NewDeviceIsCachedAndAnnouncedWithItsNameBasedId) {
  Reply r;
  source_.Queue(r);
  radar_->Tick();
  for (int i = 0; i < 200 && events_.All().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  auto events = events_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "DEVICE_DISCOVERED");
  ASSERT_EQ(events[0].payload.size(), 1u);
  const auto& d = events[0].payload[0];
  EXPECT_EQ(d["id"], pythonUuid3(kAppID, "027A76000001"));
  EXPECT_EQ(d["name"], "Tavri Streamdock");
  EXPECT_EQ(d["mac"], "027A76000001");
  EXPECT_EQ(d["ip"], "127.0.0.10");
  EXPECT_EQ(d["sys_id"], "aa04");
  EXPECT_EQ(d["guid"], "10111213-1415-1617-1819-1a1b1c1d1e1f");
  EXPECT_EQ(d["state"], "READY_TO_ADD");
  EXPECT_EQ(d["username"], "fu");
  EXPECT_EQ(d["autolink"], nullptr);
  EXPECT_FALSE(d.contains("password"));
  const auto boot = std::chrono::time_point_cast<std::chrono::seconds>(clock_.Now()) - std::chrono::seconds(100);
  EXPECT_EQ(d["uptime"], FormatTime(boot));
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "mac", "platform", "sys_id", "guid", "firmware", "ip", "state",
                                            "uptime", "username", "autolink"}));
  EXPECT_TRUE(autoAdopted().empty()) << "no controller id: a candidate, not adopted";
}

TEST_F(RadarTest, MessagesThatAreNotCandidatesAreDroppedWithTheirReason) {
  struct Case {
    const char* name;
    Reply reply;
    const char* log;
  };
  Reply aa06, no_uptime, no_platform, no_fw, bad_fw, empty_adopted, no_host;
  aa06.entries[disc::kTypeSystemID] = {0xaa, 0x06};
  no_uptime.without(disc::kTypeUpTime);
  no_platform.without(disc::kTypePlatform);
  no_fw.without(disc::kTypeFW);
  bad_fw.set(disc::kTypeFW, "not a version");
  empty_adopted.entries[disc::kTypeAdopted] = {};
  no_host.without(disc::kTypeHostName);
  const Case cases[] = {
      {"aa06", aa06, "ignoring non tavri-play device with sysID [aa06]"},
      {"no uptime", no_uptime, "parsing uptime, err: NotExists"},
      {"no platform", no_platform, "parsing platform: NotExists"},
      {"no firmware", no_fw, "parsing device firmware, err: NotExists"},
      {"bad firmware", bad_fw, "parsing fw: "},
      {"empty adopted flag", empty_adopted, R"(parsing adopted status: \"ParseFailed\")"},
      {"no host name", no_host, R"(parsing hostname: \"NotExists\")"},
  };
  for (const auto& c : cases) {
    see(c.reply);
    EXPECT_NE(log_->Text().find(c.log), std::string::npos) << c.name << "\n" << log_->Text();
  }
  EXPECT_TRUE(radar_->DiscoveredDevices().empty());
  EXPECT_TRUE(events_.All().empty());
}

TEST_F(RadarTest, ShortHardwareTypeKeepsTheCandidateWithoutGuid) {
  Reply r;
  r.entries[disc::kTypeHwType] = {1, 2, 3};
  see(r);
  auto list = radar_->DiscoveredDevices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].GUID, "");
}

TEST_F(RadarTest, SeenAgainTakesOverNewerDetailsAndAnnouncesOnlyChanges) {
  Reply r;
  see(r);
  ASSERT_EQ(events_.Take().size(), 1u);

  see(r);  // the same reply a second later: nothing new
  EXPECT_TRUE(events_.Take().empty());

  r.ip = {127, 0, 0, 99};
  r.set(disc::kTypeFW, "4.3.0");
  see(r);
  auto events = events_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload[0]["ip"], "127.0.0.99");
  EXPECT_EQ(radar_->GetDiscoveredDeviceByMac(r.Mac())->Firmware, "4.3.0");
}

TEST_F(RadarTest, EntriesExpireTwentySecondsAfterTheyWereLastSeen) {
  Reply a, b;
  b.mac[5] = 2;
  see(a);
  clock_.Advance(std::chrono::seconds(10));
  see(b);
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(radar_->GetDiscoveredDevice(idOf(a)));  // a lookup by id renews the lifetime
  clock_.Advance(std::chrono::seconds(14));
  EXPECT_EQ(radar_->DiscoveredDevices().size(), 2u);
  clock_.Advance(std::chrono::seconds(2));
  auto left = radar_->DiscoveredDevices();
  ASSERT_EQ(left.size(), 1u) << "b was last seen 21 s ago";
  EXPECT_EQ(left[0].Mac, a.Mac());
  EXPECT_EQ(events_.Take().size(), 2u) << "expiry sends no event";
  EXPECT_NE(log_->Text().find("expired after 20s, removing from cache"), std::string::npos);

  clock_.Advance(std::chrono::seconds(21));
  EXPECT_FALSE(radar_->GetDiscoveredDeviceByMac(a.Mac()));
  see(a);  // back after expiry: filed anew and announced
  EXPECT_EQ(events_.Take().size(), 1u);
}

TEST_F(RadarTest, DeviceAdoptedHereNeverReentersTheCache) {
  Reply r;
  store(r, false);
  see(r);
  see(r);
  EXPECT_TRUE(radar_->DiscoveredDevices().empty());
  EXPECT_TRUE(events_.All().empty());
  EXPECT_NE(log_->Text().find("discovered device duplication mac[02:7a:76:00:00:01]: already in matching cache"),
            std::string::npos);
  EXPECT_NE(log_->Text().find("matching device's console matches parent console"), std::string::npos)
      << "the second reply is refused by the matching cache";

  radar_->Forget(r.Mac());
  ASSERT_FALSE(repo_->DeleteByMac(r.Mac()));
  see(r);
  EXPECT_EQ(radar_->DiscoveredDevices().size(), 1u) << "forgotten and deleted: a candidate again";
}

TEST_F(RadarTest, RestoredDeviceIsSynchronisedKeepsItsLoginAndIsAdopted) {
  Reply r;
  store(r, true);
  see(r);

  auto stored = repo_->FindByMac(r.Mac());
  ASSERT_TRUE(stored.Ok());
  EXPECT_EQ(stored->IP, "127.0.0.10");
  EXPECT_EQ(stored->Firmware, "4.2.1");
  EXPECT_EQ(stored->Username, "installer") << "a restored login is never replaced by the default";

  auto adopted = autoAdopted();
  ASSERT_EQ(adopted.size(), 1u);
  EXPECT_EQ(adopted[0].Name, "Kitchen");
  EXPECT_TRUE(adopted[0].Restored);
  EXPECT_EQ(adopted[0].Username, "installer");
  EXPECT_EQ(radar_->DiscoveredDevices().size(), 1u);
}

TEST_F(RadarTest, DeviceNamingThisConsoleIsAdoptedWithoutARecord) {
  Reply mine, other;
  mine.controller(kAppID);
  other.mac[5] = 7;
  other.controller("11111111-2222-4333-8444-555555555555");
  see(mine);
  see(other);
  auto adopted = autoAdopted();
  ASSERT_EQ(adopted.size(), 1u);
  EXPECT_EQ(adopted[0].Mac, mine.Mac());
  EXPECT_EQ(radar_->DiscoveredDevices().size(), 2u);
}

TEST_F(RadarTest, AdoptRemovesTheCandidateAndFullCacheRefusesMore) {
  Reply first;
  see(first);
  radar_->Adopt(idOf(first), first.Mac());
  EXPECT_TRUE(radar_->DiscoveredDevices().empty());
  see(first);
  EXPECT_TRUE(radar_->DiscoveredDevices().empty()) << "adopted MACs stay out";

  for (std::uint8_t i = 10; i < 20; ++i) {
    Reply r;
    r.mac[5] = i;
    see(r);
  }
  EXPECT_EQ(radar_->DiscoveredDevices().size(), 8u);
  EXPECT_NE(log_->Text().find("discovery cache full"), std::string::npos);
}

TEST(DeviceID, IsTheMd5NameBasedUuidInTheApplicationNamespace) {
  EXPECT_EQ(*DeviceID(kAppID, "AABBCCDDEEFF"), pythonUuid3(kAppID, "AABBCCDDEEFF"));
  EXPECT_EQ(DeviceID("not-a-uuid", "AABBCCDDEEFF").Err().Text().rfind("parsing app id[not-a-uuid]: ", 0), 0u);
}

}  // namespace
}  // namespace tavri::business::device
