// The group reads and the membership sender against a migrated PostgreSQL
// database.
#include "business/group/repository.hpp"

#include <gtest/gtest.h>

#include "../migrated_db.hpp"
#include "toolkit/database/tx.hpp"

namespace tavri::business::group {
namespace {

namespace db = toolkit::database;
using namespace std::chrono_literals;

constexpr char kDev1[] = "0b9c8e3c-0000-4000-8000-000000000001";
constexpr char kDev2[] = "0b9c8e3c-0000-4000-8000-000000000002";
// In no group, so reads for it must give an empty list.
constexpr char kLone[] = "0b9c8e3c-0000-4000-8000-000000000003";
// Inserted out of id order, so the reads must sort.
constexpr char kGroupA[] = "1a000000-0000-4000-8000-000000000001";
constexpr char kGroupB[] = "1b000000-0000-4000-8000-000000000002";

Metadata meta(const std::string& id, const std::string& name, std::vector<GroupDevInfo> devs) {
  // The size is taken before devs is moved into the record.
  const auto n = static_cast<std::int64_t>(devs.size());
  // For the name "A" the address is 239.0.0.A: a text that tells the groups apart, not a usable
  // address.
  return {id, name, "239.0.0." + name.substr(0, 1), kMulticastPort, n, std::move(devs)};
}

const GroupDevInfo kInfo1{"FEN", "AABBCCDDEE01", "Desk", "10.0.0.1"};
const GroupDevInfo kInfo2{"TPL-PORT", "AABBCCDDEE02", "Bar", "10.0.0.2"};

// Each test starts with three connected devices and two groups: A holds kDev1 and kDev2, B holds
// kDev1 alone. Rows are written with plain SQL, so the reads are checked against data the
// repository did not produce itself.
class GroupRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // The skip returns from SetUp, so the inserts below never run on a null db().
    if (!db_.Open(&why))
      GTEST_SKIP() << "services not running (start scripts/services.sh): " << why;
    // Devices go in before the groups because a membership row must refer to an existing device.
    for (const auto& [id, mac] :
         {std::pair{kDev1, "AABBCCDDEE01"}, std::pair{kDev2, "AABBCCDDEE02"},
          std::pair{kLone, "AABBCCDDEE03"}}) {
      exec(
          "INSERT INTO devices (id, name, mac, platform, state) VALUES ($1, 'd', $2, 'FEN', "
          "'CONNECTED')",
          {id, mac});
    }
    addGroup(meta(kGroupB, "B", {kInfo1}), {kDev1});
    addGroup(meta(kGroupA, "A", {kInfo1, kInfo2}), {kDev1, kDev2});
  }

  // A failed ASSERT here ends this helper only; the calling test is marked failed but goes on.
  void exec(const std::string& sql, const db::Params& params = {}) {
    auto r = db_.db().Exec(sql, params);
    ASSERT_TRUE(r) << r.Err().Text();
  }
  // The member list in the metadata and the rows in group_devices are written independently, so
  // the caller must keep m.DeviceInfo and members in step. The settings column is not written,
  // which is why tests that read whole groups fill it first.
  void addGroup(const Metadata& m, const std::vector<std::string>& members) {
    exec("INSERT INTO groups (id, name, metadata) VALUES ($1, $2, $3::jsonb)",
         {m.GroupID, m.Name, ToJson(m).dump()});
    for (const auto& d : members) {
      exec("INSERT INTO group_devices (device_id, group_id) VALUES ($1, $2)", {d, m.GroupID});
    }
  }
  // Whether another connection could lock the row now.
  bool lockable(const std::string& table, const std::string& id) {
    // NOWAIT makes the query fail at once on a held row where it would otherwise wait for the
    // test's own transaction. It has to run through db_ and not through the open transaction,
    // since a transaction is never blocked by its own locks.
    return static_cast<bool>(
        db_.db().Exec("SELECT id FROM " + table + " WHERE id = $1 FOR UPDATE NOWAIT", {id}));
  }
  // ASSERT needs a void function, so a failure is recorded with EXPECT and null is returned;
  // callers check the pointer before using it.
  std::shared_ptr<db::Transaction> begin() {
    auto tx = db_.db().Begin();
    EXPECT_TRUE(tx) << tx.Err().Text();
    return tx ? *tx : nullptr;
  }

  tavri::testing::MigratedDb db_;
};

TEST_F(GroupRepoTest, MetadataOfADevicesGroupsComesInGroupIdOrder) {
  Repo repo(db_.db());
  struct Case {
    const char* device;
    std::vector<Metadata> want;
  } cases[] = {
      {kDev1, {meta(kGroupA, "A", {kInfo1, kInfo2}), meta(kGroupB, "B", {kInfo1})}},
      {kDev2, {meta(kGroupA, "A", {kInfo1, kInfo2})}},
      {kLone, {}},
  };
  // kDev1 gets group A before B although B was inserted first, and kLone gets an empty list, not
  // an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    auto got = repo.GetGroupMetadataByDeviceID(c.device);
    ASSERT_TRUE(got) << got.Err().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(GroupRepoTest, UnreadableMetadataIsAnError) {
  Repo repo(db_.db());
  // These are SQL expressions joined into the statement, not bound values, so the first is a real
  // SQL NULL. The other two are valid JSON with a wrong root and a wrong member list.
  for (const char* stored : {"NULL", "'[1, 2]'::jsonb", "'{\"devices\": \"none\"}'::jsonb"}) {
    SCOPED_TRACE(stored);
    exec(std::string("UPDATE groups SET metadata = ") + stored + " WHERE id = $1", {kGroupB});
    auto got = repo.GetGroupMetadataByDeviceID(kDev1);
    ASSERT_FALSE(got);
    // The message must name the group, or the bad row could not be found from the error.
    EXPECT_NE(got.Err().Text().find(kGroupB), std::string::npos) << got.Err().Text();
    // kDev2 is only in group A, so the broken row of B must not affect its read.
    EXPECT_FALSE(repo.GetGroupMetadataByDeviceID(kDev2).Err()) << "other groups still read";
  }
}

TEST_F(GroupRepoTest, LockGroupsOfDeviceHoldsTheRowsUntilTheTransactionEnds) {
  auto tx = begin();
  ASSERT_TRUE(tx);
  // UnderTx ties the repository to this transaction, so the row locks last as long as it does.
  // kDev2 belongs to A alone, which is why B stays lockable below.
  auto got = Repo(db_.db()).UnderTx(*tx).LockGroupsOfDevice(kDev2);
  ASSERT_TRUE(got) << got.Err().Text();
  EXPECT_EQ(*got, std::vector<Metadata>{meta(kGroupA, "A", {kInfo1, kInfo2})});
  EXPECT_FALSE(lockable("groups", kGroupA));
  EXPECT_TRUE(lockable("groups", kGroupB));
  tx->Rollback();
  EXPECT_TRUE(lockable("groups", kGroupA));
}

TEST_F(GroupRepoTest, UpdateMetadataStoresTheRecord) {
  // A fixed clock makes the stored updated_at exactly 1700000000.
  toolkit::ManualClock clock(std::chrono::system_clock::time_point(1700000000s));
  Repo repo(db_.db(), &clock);
  const Metadata next = meta(kGroupB, "B", {kInfo1, kInfo2});
  ASSERT_FALSE(repo.UpdateMetadata(kGroupB, next));
  auto got = repo.GetGroupMetadataByDeviceID(kDev1);
  ASSERT_TRUE(got);
  // B sorts after A in kDev1's list, so back() is the record just updated.
  EXPECT_EQ(got->back(), next);
  auto stamp = db_.db().First(
      "SELECT extract(epoch FROM updated_at)::bigint FROM groups WHERE id = $1", {kGroupB});
  ASSERT_TRUE(stamp);
  EXPECT_EQ((*stamp)[0].as<std::int64_t>(), 1700000000);

  // An update that matches no row is reported as ErrNotFound, not taken as success.
  EXPECT_TRUE(Is(repo.UpdateMetadata("1c000000-0000-4000-8000-000000000009", next), ErrNotFound));
}

TEST_F(GroupRepoTest, SendMembershipSendsWhatItReadsUnderTheDeviceLock) {
  // What one call to the sender saw: the groups it was given, and whether the device row was
  // locked at that very moment.
  struct Sent {
    std::vector<device::MqttGroup> groups;
    bool device_locked = false;
  };
  std::vector<Sent> sent;
  std::string current;
  auto svc = device::NewMQTTService(nullptr, "FEN", "AABBCCDDEE01");
  ASSERT_TRUE(svc);
  svc->Replace().Grouper([&](const std::vector<device::MqttGroup>& groups) -> device::ActionResult {
    // The probe runs inside the send, on another connection. Checking after SendMembership returns
    // would not show that the lock was already held while the list went out.
    sent.push_back({groups, !lockable("devices", current)});
    return std::string("action-id");
  });

  for (const char* device : {kDev1, kLone}) {
    // The callback reads this id, so it must be set before SendMembership runs.
    current = device;
    auto tx = begin();
    ASSERT_TRUE(tx);
    ASSERT_FALSE(SendMembership(*tx, device, *svc));
    // The lock outlives the send and ends with the commit below, so the membership cannot be
    // changed by another holder of that lock in between.
    EXPECT_FALSE(lockable("devices", device));
    ASSERT_FALSE(tx->Commit());
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].device_locked);
  ASSERT_EQ(sent[0].groups.size(), 2u);
  EXPECT_EQ(sent[0].groups[0].group_id, kGroupA);
  // Counts both members of group A, not just the device being told.
  EXPECT_EQ(sent[0].groups[0].dev_count, 2);
  EXPECT_EQ(sent[0].groups[1].group_id, kGroupB);
  EXPECT_TRUE(sent[1].device_locked);
  EXPECT_TRUE(sent[1].groups.empty()) << "a device in no group is sent an empty list";

  // A device that is gone is not sent anything.
  auto tx = begin();
  ASSERT_TRUE(tx);
  Error err = SendMembership(*tx, "0b9c8e3c-0000-4000-8000-0000000000ff", *svc);
  EXPECT_TRUE(Is(err, device::ErrNotFound)) << err.Text();
  // Still the two sends from the loop: the missing device is noticed before the sender is called.
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(GroupRepoTest, MembershipWritesAreMappedBySqlState) {
  Repo repo(db_.db());
  const std::string unknown = "0b9c8e3c-0000-4000-8000-0000000000ee";
  // Each case makes one bad change to group B; kind is the error it must match and text the full
  // message, including the offending id.
  struct Case {
    const char* name;
    std::vector<std::string> add, del;
    Error kind;
    std::string text;
  } cases[] = {
      {"not a uuid",
       {"nope"},
       {},
       ErrInvalidType,
       "bad request: invalid type: [nope] must be uuid"},
      {"unknown device",
       {unknown},
       {},
       ErrForeignKeyViolation,
       "bad request: foreign key violation: device [" + unknown + "] not found"},
      {"existing member",
       {kDev1},
       {},
       ErrUniqueConstraintViolation,
       std::string("bad request: unique constraint violation: group_devices_pkey[") + kDev1 + "]"},
      {"delete not a uuid",
       {},
       {"nope"},
       ErrInvalidType,
       "bad request: invalid type: [nope] must be uuid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = repo.UpdateGroupDeviceRels(kGroupB, c.add, c.del);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_TRUE(Is(err, c.kind));
    // Every specific kind here also matches the general request error, so a caller can test for
    // either.
    EXPECT_TRUE(Is(err, ErrRequestErr));
  }
  // One call adds kDev2 and removes kDev1. B started with kDev1 alone, so ending with exactly
  // kDev2 also shows that the failed calls above left no rows behind.
  ASSERT_FALSE(repo.UpdateGroupDeviceRels(kGroupB, {kDev2}, {kDev1}));
  // FindByID reads the settings too, and the fixture did not write them.
  exec("UPDATE groups SET settings = '{}'");
  auto b = repo.FindByID(kGroupB);
  ASSERT_TRUE(b) << b.Err().Text();
  EXPECT_EQ(b->Devices, std::vector<std::string>{kDev2});
}

TEST_F(GroupRepoTest, CreateReservesTheAddressOrLeavesNothing) {
  Repo repo(db_.db());
  auto group = [](const std::string& id, const std::string& ip) {
    Group g;
    g.ID = id;
    g.Name = "G";
    g.Settings = DefaultSettings();
    g.Metadata = {id, "G", ip, kMulticastPort, 0, {}};
    return g;
  };
  const std::string first = "2a000000-0000-4000-8000-000000000001";
  const std::string second = "2a000000-0000-4000-8000-000000000002";
  ASSERT_TRUE(repo.Create(group(first, "239.0.0.9")));
  auto free = repo.IsMulticastIPAvailable("239.0.0.9", kMulticastPort);
  ASSERT_TRUE(free);
  EXPECT_FALSE(*free);
  // A reservation is for address and port together, so the same address on 3568 is still free.
  EXPECT_TRUE(*repo.IsMulticastIPAvailable("239.0.0.9", 3568));

  // The id is reused with a fresh address, so the conflict is on the group's own key.
  auto again = repo.Create(group(first, "239.0.0.10"));
  EXPECT_EQ(again.Err().Text(), "bad request: unique constraint violation: groups_pkey");
  EXPECT_TRUE(Is(again.Err(), ErrUniqueConstraintViolation));

  // Now the id is new and the address is taken. The error must be the multicast one, and the group
  // row must not remain, which the FindByID below confirms.
  auto taken = repo.Create(group(second, "239.0.0.9"));
  EXPECT_TRUE(Is(taken.Err(), ErrMulticastTaken));
  EXPECT_TRUE(Is(taken.Err(), ErrRequestErr));
  EXPECT_EQ(taken.Err().Text(),
            "bad request: unique constraint violation: group_multicasts_pkey[" + second + "]");
  EXPECT_TRUE(Is(repo.FindByID(second).Err(), ErrNotFound));
}

TEST_F(GroupRepoTest, GroupReads) {
  Repo repo(db_.db());
  exec(
      R"(UPDATE groups SET settings = '{"volume": 7, "volume_limit": 100, "source": "speakers"}')");
  // A group with no rows in group_devices.
  exec("INSERT INTO groups (id, name, settings, metadata) VALUES ($1, 'Empty', '{}', '{}')",
       {"1c000000-0000-4000-8000-000000000003"});

  auto a = repo.FindByName("A");
  ASSERT_TRUE(a) << a.Err().Text();
  EXPECT_EQ(a->ID, kGroupA);
  EXPECT_EQ(a->Settings, (Settings{7, 100, "speakers"}));
  EXPECT_EQ(a->Devices, (std::vector<std::string>{kDev1, kDev2}));
  auto empty = repo.FindByID("1c000000-0000-4000-8000-000000000003");
  ASSERT_TRUE(empty);
  // No members reads as nullopt, not as an empty vector, and becomes null in the JSON.
  EXPECT_EQ(empty->Devices, std::nullopt);
  EXPECT_TRUE(ToJson(*empty)["devices"].is_null());
  EXPECT_EQ(repo.FindAll()->size(), 3u);
  // Membership rows, not groups: A with kDev1, A with kDev2, and B with kDev1.
  EXPECT_EQ(repo.FindAllGroupDevices()->size(), 3u);

  exec("INSERT INTO groups (id, name, settings, metadata) VALUES ($1, 'Zero', '{}', '{}')",
       {"00000000-0000-0000-0000-000000000000"});
  EXPECT_TRUE(Is(repo.FindByName("Zero").Err(), ErrNotFound));
  EXPECT_TRUE(Is(repo.FindByName("Nobody").Err(), ErrNotFound));

  exec("UPDATE groups SET settings = NULL WHERE id = $1", {kGroupB});
  // One unreadable row fails the whole list, while reading another group by id still works.
  EXPECT_FALSE(repo.FindAll());
  EXPECT_TRUE(repo.FindByID(kGroupA));
}

}  // namespace
}  // namespace tavri::business::group
