// The device core against PostgreSQL and mosquitto: deleting a grouped
// device, linked devices becoming candidates, the statistics row of an
// adoption, and the pieces a call-back is checked with.
#include "business/device/core.hpp"

#include <gtest/gtest.h>

#include <span>

#include "business/group/group.hpp"
#include "core_fixture.hpp"
#include "toolkit/json.hpp"
#include "toolkit/mqtt/mqtt_peers.hpp"
#include "wire/dcpv4_message.hpp"

namespace tavri::business::device {
namespace {

using testing::CoreFixture;
using testing::RunMac;

// Each test gets its database, clock, repository and event recorder from the fixture; Build()
// assembles the Core under test, with options where a test needs a feature turned off.
class CoreTest : public CoreFixture {};

// A group of the given members, stored as the group subsystem stores it.
group::Metadata storeGroup(const tavri::testing::MigratedDb& db, const std::string& name,
                           const std::vector<Device>& members) {
  // Membership is kept twice: as the member list inside the metadata JSON and as group_devices
  // rows. Both are written here because the delete test checks that both are cleaned up.
  group::Metadata md;
  md.GroupID = toolkit::NewUUID();
  md.Name = name;
  md.MulticastIP = "239.10.0.1";
  md.MulticastPort = group::kMulticastPort;
  // The count comes from the same list that fills DeviceInfo, so the stored record starts
  // consistent: two members give 2, and after one is deleted the test expects both the count and
  // the list to show 1.
  md.DeviceCount = static_cast<std::int64_t>(members.size());
  for (const auto& m : members) md.DeviceInfo.push_back({m.Platform, m.Mac, m.Name, m.IP});
  db.fresh().Query(
      "INSERT INTO groups (id, name, metadata, created_at, updated_at) VALUES ($1, $2, $3::jsonb, "
      "now(), now())",
      {md.GroupID, name, toolkit::json::Dump(group::ToJson(md))});
  for (const auto& m : members) {
    db.fresh().Query("INSERT INTO group_devices (device_id, group_id) VALUES ($1, $2)",
                     {m.ID, md.GroupID});
  }
  return md;
}

// Three devices in two groups separate the cases: one is deleted, one shares its group, and one
// sits in a group the delete must not touch. The test follows the result through the stored
// metadata, the published actions, the device record and the join table.
TEST_F(CoreTest, DeleteTakesTheDeviceOutOfItsGroupsAndTellsTheRemainingMembers) {
  Core& core = Build();
  const Device gone = Store("Kitchen", kConnected);
  const Device stays = Store("Hall", kDisconnected);
  const Device alone = Store("Porch", kConnected);
  const group::Metadata shared = storeGroup(db_, "Downstairs", {gone, stays});
  const group::Metadata other = storeGroup(db_, "Outside", {alone});

  // The plus sign matches a single topic level, the MAC, so one subscription hears the actions for
  // all three devices.
  tavri::testing::MosquittoSub live(svc_.mqtt_host, svc_.mqtt_port, "TPL-PORT/+/action");
  const std::string marker = ActionTopic("TPL-PORT", RunMac());
  // The subscriber is synced before Delete and again after it, and only then are its lines read.
  // Without the second sync an empty to_alone could merely mean that messages had not arrived yet.
  ASSERT_TRUE(live.Sync(marker));
  // An Error tests true when it carries a failure, so ASSERT_FALSE here means the delete
  // succeeded.
  ASSERT_FALSE(core.Delete(gone.ID));
  ASSERT_TRUE(live.Sync(marker));

  // The stored metadata lists the remaining member only.
  auto rows =
      db_.fresh().Query("SELECT metadata::text FROM groups WHERE id = $1", {shared.GroupID});
  ASSERT_EQ(rows.size(), 1u);
  auto md = group::MetadataFromJson(*wire::ParseJson(rows[0][0]));
  ASSERT_TRUE(md);
  EXPECT_EQ(md->DeviceCount, 1);
  ASSERT_EQ(md->DeviceInfo.size(), 1u);
  EXPECT_EQ(md->DeviceInfo[0].Mac, stays.Mac);

  // The remaining member (whatever its state) hears its new membership; the
  // member of an unrelated group hears nothing; the deleted device is reset.
  std::vector<std::string> to_stays, to_alone, to_gone;
  for (const auto& line : live.Lines()) {
    // The payload arrives as characters, but the message parser reads bytes, so the same memory is
    // viewed as a byte span without a copy.
    auto msg = wire::dcpv4::CreateMessage(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(line.payload.data()), line.payload.size()));
    if (!msg || !msg->Header()) continue;
    const auto* action = msg->Header()->Extra("action");
    // A message whose action is missing or not a string is still recorded, under an empty name, so
    // an unexpected message to the remaining member fails the exact comparison below.
    const std::string name = action && action->is_string() ? action->get<std::string>() : "";
    if (line.topic == ActionTopic("TPL-PORT", stays.Mac)) {
      to_stays.push_back(name);
      if (name == "set_groups") {
        // The body is an array with one object per group the device still belongs to. The
        // remaining member is in one group, so one entry is expected, already carrying the reduced
        // count and list.
        const auto& body = std::get<wire::Json>(msg->Body());
        ASSERT_EQ(body.size(), 1u) << body.dump();
        EXPECT_EQ(body[0]["group_id"], shared.GroupID);
        EXPECT_EQ(body[0]["dev_count"], 1);
        ASSERT_EQ(body[0]["dev_info"].size(), 1u);
        EXPECT_EQ(body[0]["dev_info"][0]["mac"], stays.Mac);
      }
    }
    if (line.topic == ActionTopic("TPL-PORT", alone.Mac)) to_alone.push_back(name);
    if (line.topic == ActionTopic("TPL-PORT", gone.Mac)) to_gone.push_back(name);
  }
  // The whole list is compared, so a repeated set_groups or another action to the remaining member
  // would fail. For the deleted device only the presence of factory_reset is required, wherever it
  // falls among its actions.
  EXPECT_EQ(to_stays, std::vector<std::string>{"set_groups"});
  EXPECT_TRUE(to_alone.empty());
  EXPECT_NE(std::find(to_gone.begin(), to_gone.end(), "factory_reset"), to_gone.end());
  EXPECT_TRUE(Is(repo_->FindByID(gone.ID).Err(), ErrNotFound));
  EXPECT_TRUE(
      db_.fresh().Query("SELECT 1 FROM group_devices WHERE device_id = $1", {gone.ID}).empty());

  auto untouched =
      db_.fresh().Query("SELECT metadata::text FROM groups WHERE id = $1", {other.GroupID});
  // The unrelated group still counts its one member, so the delete did not rewrite groups the
  // device was not in.
  EXPECT_EQ(group::MetadataFromJson(*wire::ParseJson(untouched[0][0]))->DeviceCount, 1);
}

TEST_F(CoreTest, DeleteOfAnUnknownDeviceIsNotFound) {
  Core& core = Build();
  EXPECT_TRUE(Is(core.Delete(toolkit::NewUUID()), ErrNotFound));
}

// The refused elements come first and the good one last. The size checks of 1 therefore also prove
// that none of the refused ones left a candidate behind.
TEST_F(CoreTest, AutolinkElements) {
  Core& core = Build();
  const std::string mac = RunMac();
  // Doubled braces are how fmt writes a literal brace. The values are deliberately unnormalised: a
  // version with a prefix and suffix, a MAC with colons and a GUID in upper case, each expected
  // back in its plain form.
  const std::string info = fmt::format(
      R"({{"fwVer":"v4.3.10-0","uptime":100,"macid":"{}","adopted":0,"ctrlId":"c","guid":"10111213-1415-1617-1819-1A1B1C1D1E1F"}})",
      mac.substr(0, 2) + ":" + mac.substr(2, 2) + ":" + mac.substr(4, 2) + ":" + mac.substr(6, 2) +
          ":" + mac.substr(8, 2) + ":" + mac.substr(10, 2));
  // The element is filled by position: the first value comes back as ap_mac, the fourth as
  // sta_mac, the fifth as element_info and the sixth as the SysID.
  struct Case {
    const char* name;
    AutolinkElement element;
    std::string error;  // the start of the error; empty: a candidate
  } cases[] = {
      {"other system",
       {"ap", "", "", "sta", info, "ab01"},
       "ignoring device with non tavri-play sysID[ab01]"},
      {"hello", {"ap", "", "", "sta", "Hello", "aa04"}, "unprocessable element info body[Hello]"},
      {"not json",
       {"ap", "", "", "sta", "{not json", "aa04"},
       "unprocessable element: non-parseable fw string"},
      {"no mac",
       {"ap", "", "", "sta", R"({"fwVer":"4.3.10"})", "aa04"},
       "unprocessable element: unexpected mac format"},
      {"linked", {"ap-1", "-40", "10.0.0.2", "sta-1", info, "aa03"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = core.ProcessAutolinkElement(c.element);
    if (!c.error.empty()) {
      // Only the start of the text is compared, so detail that follows the fixed part may vary.
      EXPECT_EQ(err.Text().substr(0, c.error.size()), c.error) << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    auto linked = core.DiscoveredAutolinkDevices();
    ASSERT_EQ(linked.size(), 1u);
    const NewDevice& n = linked[0];
    // The ID is computed again from the application ID and the MAC, so the same device must get
    // the same ID each time it is seen.
    EXPECT_EQ(n.ID, *DeviceID(testing::kAppID, mac));
    EXPECT_EQ(n.Mac, mac);
    EXPECT_EQ(n.Name, "Tavri Drivebox");
    EXPECT_EQ(n.Platform, "FEN");
    EXPECT_EQ(n.SysID, "aa03");
    EXPECT_EQ(n.GUID, "10111213-1415-1617-1819-1a1b1c1d1e1f");
    // The reported "v4.3.10-0" is stored without its leading letter and its "-0" suffix.
    EXPECT_EQ(n.Firmware, "4.3.10");
    EXPECT_EQ(n.IP, "");
    EXPECT_EQ(n.State, kReadyToAdd);
    EXPECT_EQ(n.Username, "ubnt");
    // Boot time is the fixture clock's current second minus the reported uptime of 100 seconds.
    // Using that clock instead of the system's makes an exact comparison possible.
    EXPECT_EQ(n.BootTime,
              std::chrono::floor<std::chrono::seconds>(clock_.Now()) - std::chrono::seconds(100));
    ASSERT_TRUE(n.Autolink);
    // The info text is kept as the original string inside the record, not as parsed JSON, so it
    // can be compared unchanged.
    const std::string want = toolkit::json::Dump(
        wire::Json{{"ap_mac", "ap-1"}, {"element_info", info}, {"sta_mac", "sta-1"}});
    EXPECT_EQ(*n.Autolink, want);
  }
  // Only the linked element was filed.
  EXPECT_EQ(core.DiscoveredDevices().size(), 1u);
}

// This element carries a version, a MAC and an accepted system ID, so the disabled setting is what
// refuses it, and nothing is filed.
TEST_F(CoreTest, AutolinkElementsNeedAdoption) {
  Core& core = Build({.adoption = false});
  Error err = core.ProcessAutolinkElement(
      {"ap", "", "", "sta", R"({"fwVer":"4.3.10","macid":")" + RunMac() + R"("})", "aa04"});
  EXPECT_EQ(err.Text(), "adoption is disabled");
  EXPECT_TRUE(core.DiscoveredDevices().empty());
}

TEST_F(CoreTest, StatisticsRowOfADeviceIsCreatedOnceWithEmptyCounters) {
  Build();
  const std::string id = toolkit::NewUUID();
  ASSERT_FALSE(analytics_->CreateDev(id));
  // A counter is changed between the two CreateDev calls. If the second call overwrote the row,
  // volume would read "{}" again.
  db_.fresh().Query("UPDATE device_analytics SET volume = '{\"50\": 7}' WHERE device_id = $1",
                    {id});
  // A second adoption of the same device keeps what was counted.
  ASSERT_FALSE(analytics_->CreateDev(id));
  auto rows = db_.fresh().Query(
      "SELECT source::text, surround::text, volume::text, eq::text FROM device_analytics WHERE "
      "device_id = $1",
      {id});
  ASSERT_EQ(rows.size(), 1u);
  // PostgreSQL prints jsonb with a space after the colon, so the expected text has one too.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"{}", "{}", R"({"50": 7})", "{}"}));
}

// One record is tried twice, with only PendingRestore changed in between, which shows that this
// flag decides whether the insert is accepted.
TEST_F(CoreTest, RecoveredDevicesOnly) {
  Core& core = Build();
  Device d;
  d.ID = toolkit::NewUUID();
  d.Name = "Restored";
  d.Mac = RunMac();
  d.Platform = "FEN";
  d.State = kDisconnected;
  EXPECT_EQ(core.InsertRecoveredDevice(d).Text(), "cannot insert non-recovered devices into db");
  d.PendingRestore = true;
  ASSERT_FALSE(core.InsertRecoveredDevice(d));
  EXPECT_TRUE(repo_->FindByID(d.ID)->PendingRestore);
  EXPECT_TRUE(events_.All().empty()) << "a record waiting for its restore is not announced";
}

TEST(CoreHelpers, FingerprintIsColonJoinedUpperCaseSha256) {
  auto fp = Fingerprint("abc");
  ASSERT_TRUE(fp);
  EXPECT_EQ(*fp,
            "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:"
            "F2:00:15:AD");
  // SHA-256 gives 32 bytes: 64 hex digits plus 31 colons make 95 characters.
  EXPECT_EQ(fp->size(), 95u);
}

// NormalizeMac drops separators and raises case, but insists on twelve hex digits: eleven digits
// or a G give no value. This differs from UnformatMac, which requires separators and lets letters
// beyond F through.
TEST(CoreHelpers, MacsAndUUIDs) {
  struct {
    const char* in;
    std::optional<std::string> mac;
  } macs[] = {{"aabbccddeeff", "AABBCCDDEEFF"},      {"AA:BB:CC:DD:EE:FF", "AABBCCDDEEFF"},
              {"aa-bb-cc-dd-ee-0f", "AABBCCDDEE0F"}, {"AABBCCDDEEF", std::nullopt},
              {"AABBCCDDEEFG", std::nullopt},        {"", std::nullopt}};
  for (const auto& c : macs) EXPECT_EQ(NormalizeMac(c.in), c.mac) << c.in;

  const std::string id = "0b6f3c9e-6a1c-4c43-9b36-3f1f2a7d4e11";
  // Plain, upper-case, braced and URN forms all reduce to the same lower-case hyphenated text. One
  // missing digit, a wrong separator or a non-hex letter gives no value.
  struct {
    const char* in;
    std::optional<std::string> id;
  } ids[] = {{"0B6F3C9E-6A1C-4C43-9B36-3F1F2A7D4E11", id},
             {"0b6f3c9e6a1c4c439b363f1f2a7d4e11", id},
             {"{0b6f3c9e-6a1c-4c43-9b36-3f1f2a7d4e11}", id},
             {"urn:uuid:0b6f3c9e-6a1c-4c43-9b36-3f1f2a7d4e11", id},
             {"0b6f3c9e-6a1c-4c43-9b36-3f1f2a7d4e1", std::nullopt},
             {"0b6f3c9e-6a1c-4c43-9b36+3f1f2a7d4e11", std::nullopt},
             {"zb6f3c9e-6a1c-4c43-9b36-3f1f2a7d4e11", std::nullopt}};
  for (const auto& c : ids) EXPECT_EQ(CanonicalUUID(c.in), c.id) << c.in;
}

// Keys match regardless of case. A field of the wrong type or form falls back to its empty value
// without spoiling the rest: the uptime "7" is a string and becomes 0, and the malformed GUID
// becomes empty. Only text that is not a JSON object fails as a whole.
TEST(CoreHelpers, ElementInfoTakesWhatHasTheRightType) {
  auto info =
      DecodeElementInfo(R"({"FWVER":"4.1.0","uptime":"7","macid":"AABBCCDDEEFF","guid":"nope"})");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->FwVer, "4.1.0");
  EXPECT_EQ(info->Uptime, 0);
  EXPECT_EQ(info->MacID, "AABBCCDDEEFF");
  EXPECT_EQ(info->GUID, "");
  EXPECT_FALSE(DecodeElementInfo("[1]"));
  EXPECT_FALSE(DecodeElementInfo("{"));
}

}  // namespace
}  // namespace tavri::business::device
