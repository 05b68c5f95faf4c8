// The group core against PostgreSQL and mosquitto: what members are told on
// create, update and delete, the multicast draws, settings merges, and the
// membership a device holds after a change that was rolled back.
#include "business/group/core.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core_fixture.hpp"
#include "toolkit/database/tx.hpp"

namespace tavri::business::group {
namespace {

using testing::GroupFixture;
using testing::ScriptedRandom;

// SentTo dereferences sub_, which is null until BuildGroups runs, so every test calls BuildGroups
// first. That also puts the subscription in place before the first message goes out.
class GroupCoreTest : public GroupFixture {};

// A group of no members holding the address `ip`, written through `db`.
void Reserve(toolkit::database::Executor& db, const std::string& ip) {
  const std::string id = toolkit::NewUUID();
  // The group row goes in before the reservation that carries its id. A failed ASSERT here leaves
  // only this helper, not the calling test.
  ASSERT_TRUE(db.Exec(
      R"(INSERT INTO groups (id, name, settings, metadata) VALUES ($1, 'Holder', '{}', '{}'))",
      {id}));
  ASSERT_TRUE(
      db.Exec("INSERT INTO group_multicasts (ip, port, group_id) VALUES ($1, 3567, $2)", {ip, id}));
}

TEST_F(GroupCoreTest, CreateTellsEveryMemberAndAnnouncesOnce) {
  Core& core = BuildGroups();
  const auto a = Dev('1'), b = Dev('2'), c = Dev('3');
  auto id = core.Create({"Floor", std::vector<std::string>{c.ID, a.ID, b.ID}});
  ASSERT_TRUE(id) << id.Err().Text();

  for (const auto& d : {a, b, c}) {
    // SentTo syncs on the marker before it reads, so a size of exactly 3 also shows that nothing
    // was sent twice.
    const auto sent = SentTo(d);
    ASSERT_EQ(sent.size(), 3u) << d.ID;
    EXPECT_EQ(sent[0].action, "set_audio_src");
    EXPECT_EQ(sent[0].body, (wire::Json{{"source", "streaming"}}));
    EXPECT_EQ(sent[1].action, "set_volume");
    EXPECT_EQ(sent[1].body, (wire::Json{{"volume", 50}, {"info_sync", true}}));
    EXPECT_EQ(sent[2].action, "set_groups");
    // The body is an array with one entry per group the device belongs to, not a change to an
    // earlier list.
    ASSERT_EQ(sent[2].body.size(), 1u);
    EXPECT_EQ(sent[2].body[0]["group_id"], *id);
    EXPECT_EQ(sent[2].body[0]["dev_count"], 3);
    EXPECT_EQ(sent[2].body[0]["multicast_port"], 3567);
    EXPECT_EQ(sent[2].body[0]["dev_info"].size(), 3u);
  }

  // The volume stays with the broker for a device that connects later.
  tavri::testing::MosquittoSub late(svc_.mqtt_host, svc_.mqtt_port, "+/+/action");
  // A second subscriber is needed because the broker clears the retain flag on messages it
  // forwards to a subscription already in place. Only a new subscription sees what was kept.
  ASSERT_TRUE(late.Sync(marker_));
  int retained = 0;
  for (const auto& line : late.Lines()) {
    if (line.topic == device::ActionTopic(a.Platform, a.Mac) && line.retained) ++retained;
  }
  // MQTT keeps at most one retained message per topic, and all three actions share the device's
  // topic. A retained message sent after the volume would have replaced it.
  EXPECT_EQ(retained, 1);
  EXPECT_EQ(SentTo(a).size(), 3u);

  const auto events = GroupEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "GROUP_CREATED");
  EXPECT_EQ(events[0].payload["id"], *id);
  EXPECT_EQ(events[0].payload["devices"].size(), 3u);

  auto g = core.QueryByID(*id);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Settings, DefaultSettings());
  EXPECT_EQ(g->Metadata.MulticastPort, 3567);
  EXPECT_EQ(g->Metadata.DeviceCount, 3);
  // host() gives the address without a netmask, so it compares directly with the plain text in the
  // metadata.
  const auto stored =
      Rows("SELECT host(ip), port FROM group_multicasts WHERE group_id = $1", {*id});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0], g->Metadata.MulticastIP);
  EXPECT_EQ(stored[0][1], "3567");
}

TEST_F(GroupCoreTest, MulticastDrawsSkipReservedAndTakenAddresses) {
  // Each draw is four values: the first octet above 224, then three octets.
  ScriptedRandom random({0, 0, 0, 5,     // 224.0.0.5: local network control block
                         9, 89, 188, 1,  // 233.89.188.1: the discovery group
                         15, 1, 2, 3,    // 239.1.2.3: held by another group
                         14, 1, 2, 3});  // 238.1.2.3
  // Passed by reference because ScriptedRandom holds a mutex and cannot be copied, and because the
  // test reads its draw count afterwards.
  Core& core = BuildGroups(std::ref(random));
  Reserve(db_.db(), "239.1.2.3");
  auto id = core.Create({"Second", std::vector<std::string>{}});
  ASSERT_TRUE(id) << id.Err().Text();
  EXPECT_EQ(core.QueryByID(*id)->Metadata.MulticastIP, "238.1.2.3");
  // Four attempts of four values each: three rejected addresses, then 224+14 = 238 gives
  // 238.1.2.3. A larger count would mean the script ran out and the counter took over.
  EXPECT_EQ(random.Draws(), 16);
}

TEST_F(GroupCoreTest, AReservationTakenAfterTheCheckDrawsAgain) {
  ScriptedRandom random({15, 7, 7, 7, 15, 8, 8, 8});
  Core& core = BuildGroups(std::ref(random));
  // The group needs a member, since that device's row lock is what holds the creation between its
  // check and its insert.
  const auto member = Dev('1');

  // Another transaction holds the member's row and reserves 239.7.7.7
  // without committing: the check sees the address free, the creation waits
  // on the member's lock and then finds the address taken.
  auto begun = db_.db().Begin();
  ASSERT_TRUE(begun);
  toolkit::database::Tx rival(*begun, log("rival"));
  ASSERT_TRUE(rival.Exec("SELECT 1 FROM devices WHERE id = $1 FOR UPDATE", {member.ID}));
  Reserve(rival, "239.7.7.7");
  // Starts as an error, so the assertion after the join passes only if the thread stored a
  // successful result.
  Result<std::string> id = Error::New("not run");
  std::thread creator([&] { id = core.Create({"Race", std::vector<std::string>{member.ID}}); });
  // An ungranted entry in pg_locks shows that a session is now waiting. Committing earlier could
  // let the creation's first check see the address as taken, and the later collision would never
  // happen.
  ASSERT_TRUE(tavri::testing::Eventually(
      [&] { return !Rows("SELECT 1 FROM pg_locks WHERE NOT granted").empty(); }));
  // Commit returns an error value, so false means success. It releases the row lock and makes the
  // reservation visible in one step.
  ASSERT_FALSE(rival.Commit());
  // The thread writes id, so it must be joined before id is read.
  creator.join();
  ASSERT_TRUE(id) << id.Err().Text();
  EXPECT_EQ(core.QueryByID(*id)->Metadata.MulticastIP, "239.8.8.8");
  // One row shows that the attempt with the taken address left no group behind.
  EXPECT_EQ(Rows("SELECT 1 FROM groups WHERE name = 'Race'").size(), 1u);
  EXPECT_NE(Log().find("multicast address 239.7.7.7 taken, drawing again"), std::string::npos);
}

TEST_F(GroupCoreTest, UpdateTellsRemainingAndRemovedMembers) {
  Core& core = BuildGroups();
  const auto a = Dev('1'), b = Dev('2'), c = Dev('3');
  auto id = core.Create({"Floor", std::vector<std::string>{a.ID, b.ID}});
  ASSERT_TRUE(id);
  auto other = core.Create({"Other", std::vector<std::string>{b.ID}});
  ASSERT_TRUE(other);
  // Drops the two creation events so that the count below covers the update alone.
  events_.Take();

  UpdateGroup u;
  u.Name = "Renamed";
  u.Devices.Add = {c.ID};
  u.Devices.Delete = {b.ID};
  auto updated = core.Update(*core.QueryByID(*id), u);
  ASSERT_TRUE(updated) << updated.Err().Text();
  EXPECT_EQ(updated->Name, "Renamed");
  EXPECT_EQ(updated->Metadata.Name, "Renamed");
  EXPECT_EQ(updated->Metadata.DeviceCount, 2);
  ASSERT_EQ(updated->Metadata.DeviceInfo.size(), 2u);
  EXPECT_EQ(updated->Metadata.DeviceInfo[0].Mac, c.Mac);  // added members first
  EXPECT_EQ(updated->Metadata.DeviceInfo[1].Mac, a.Mac);

  // The removed member keeps its other group only; the others hear the new one.
  const auto to_b = MembershipsOf(b).back();
  // Before the update b was in both groups. Each set_groups message carries the full list, so the
  // last one is the device's whole membership.
  ASSERT_EQ(to_b.size(), 1u);
  EXPECT_EQ(to_b[0]["group_id"], *other);
  for (const auto& d : {a, c}) {
    const auto last = MembershipsOf(d).back();
    ASSERT_EQ(last.size(), 1u) << d.ID;
    EXPECT_EQ(last[0]["name"], "Renamed");
    EXPECT_EQ(last[0]["dev_count"], 2);
  }
  const auto events = GroupEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "GROUP_UPDATED");

  // Leaving the last group is an empty list.
  UpdateGroup leave;
  leave.Devices.Delete = {b.ID};
  ASSERT_TRUE(core.Update(*core.QueryByID(*other), leave));
  EXPECT_EQ(MembershipsOf(b).back(), wire::Json::array());
  // A group without members stays in place, and its device list reads as nullopt rather than as an
  // empty vector.
  EXPECT_EQ(core.QueryByID(*other)->Devices, std::nullopt);
}

TEST_F(GroupCoreTest, DeleteTellsFormerMembers) {
  Core& core = BuildGroups();
  const auto a = Dev('1'), b = Dev('2');
  auto id = core.Create({"Floor", std::vector<std::string>{a.ID, b.ID}});
  ASSERT_TRUE(id);
  events_.Take();
  ASSERT_FALSE(core.Delete(*id));
  // Former members get an explicit empty list, since without a message they would keep the
  // membership last sent.
  for (const auto& d : {a, b}) EXPECT_EQ(MembershipsOf(d).back(), wire::Json::array());
  const auto events = GroupEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "GROUP_DELETED");
  EXPECT_EQ(events[0].payload, (wire::Json{{"id", *id}}));
  EXPECT_EQ(Count("group_devices"), 0u);
  EXPECT_EQ(Count("group_multicasts"), 0u);
}

TEST_F(GroupCoreTest, ActionsMergeTheirKeyIntoSettings) {
  Core& core = BuildGroups();
  const auto a = Dev('1');
  auto id = core.Create({"Floor", std::vector<std::string>{a.ID}});
  ASSERT_TRUE(id);
  // Adds keys that no action below names, to show that a merge keeps them. With ||, the right-hand
  // side wins on equal keys.
  Rows(
      R"(UPDATE groups SET settings = settings || '{"volume_limit": 80, "eq": "flat"}' WHERE id = $1)",
      {*id});

  // Zero is a real volume and must be stored, not taken for a missing value. info_sync goes to the
  // device but stays out of the settings.
  ASSERT_FALSE(core.Action(R"({"volume": 0, "info_sync": false})", *id, "volume"));
  // The upper-case name shows that the action is matched without regard to case.
  ASSERT_FALSE(core.Action(R"({"source": "lineIn"})", *id, "SOURCE"));
  // Playback reaches the device as set_player but leaves nothing in the stored settings.
  ASSERT_FALSE(core.Action(R"({"control": "pause"})", *id, "playback"));
  const auto settings = Rows("SELECT settings::text FROM groups WHERE id = $1", {*id});
  // Compared as parsed JSON because key order in the database's text is not significant.
  EXPECT_EQ(nlohmann::json::parse(settings[0][0]),
            nlohmann::json::parse(
                R"({"volume": 0, "volume_limit": 80, "source": "lineIn", "eq": "flat"})"));
  const auto sent = SentTo(a);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[sent.size() - 3].body, (wire::Json{{"volume", 0}, {"info_sync", false}}));
  EXPECT_EQ(sent[sent.size() - 2].body, (wire::Json{{"source", "lineIn"}}));
  EXPECT_EQ(sent.back().action, "set_player");
  EXPECT_TRUE(GroupEvents().size() == 1u);  // the creation only
}

TEST_F(GroupCoreTest, RolledBackChangesLeaveDevicesWithTheirCommittedMembership) {
  Core& core = BuildGroups();
  const auto good = Dev('1');
  const auto other = Dev('2');
  // Ids order the messages, so the leading 'f' puts this device after good ('1'). good has
  // therefore already been told of the change when this one fails.
  const auto odd = Dev('f', "XYZ");  // no action service: the change fails at it
  auto kept = core.Create({"Kept", std::vector<std::string>{good.ID, other.ID}});
  ASSERT_TRUE(kept);
  events_.Take();
  const wire::Json committed = MembershipsOf(good).back();

  struct Case {
    const char* name;
    std::function<Error()> change;
  } cases[] = {
      {"create",
       [&] {
         return core.Create({"New", std::vector<std::string>{good.ID, odd.ID}}).Err();
       }},
      {"update",
       [&] {
         UpdateGroup u;
         u.Devices.Add = {odd.ID};
         return core.Update(*core.QueryByID(*kept), u).Err();
       }},
  };
  // Both cases share one core and database, so the update case also depends on the failed create
  // leaving nothing behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = MembershipsOf(good).size();
    Error err = c.change();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("action service not implemented"), std::string::npos) << err.Text();
    const auto after = MembershipsOf(good);
    // Told the uncommitted change, then its committed membership again.
    ASSERT_EQ(after.size(), before + 2);
    EXPECT_NE(after[after.size() - 2], committed);
    EXPECT_EQ(after.back(), committed);
    EXPECT_TRUE(GroupEvents().empty());
    EXPECT_EQ(Count("groups"), 1u);
    // The two rows are good and other in Kept; neither failed change left a row for odd.
    EXPECT_EQ(Count("group_devices"), 2u);
  }
  EXPECT_NE(Log().find("resent committed membership"), std::string::npos);
}

TEST_F(GroupCoreTest, DeletingAGroupOrADeviceTakesTheirRowsAlong) {
  Core& core = BuildGroups();
  const auto a = Dev('1'), b = Dev('2');
  auto first = core.Create({"First", std::vector<std::string>{a.ID, b.ID}});
  auto second = core.Create({"Second", std::vector<std::string>{a.ID}});
  ASSERT_TRUE(first && second);
  // Plain SQL goes around the core, so the database itself has to remove the dependent rows.
  Rows("DELETE FROM groups WHERE id = $1", {*first});
  EXPECT_EQ(Rows("SELECT 1 FROM group_devices WHERE group_id = $1", {*first}).size(), 0u);
  EXPECT_EQ(Rows("SELECT 1 FROM group_multicasts WHERE group_id = $1", {*first}).size(), 0u);
  Rows("DELETE FROM devices WHERE id = $1", {a.ID});
  EXPECT_EQ(Count("group_devices"), 0u);
  // Second has lost its only member but still exists, so it keeps its address reservation.
  EXPECT_EQ(Count("group_multicasts"), 1u);
}

TEST_F(GroupCoreTest, QueriesAndBatchDelete) {
  Core& core = BuildGroups();
  const auto a = Dev('1');
  auto one = core.Create({"One", std::vector<std::string>{a.ID}});
  auto two = core.Create({"Two", std::vector<std::string>{}});
  auto three = core.Create({"Three", std::vector<std::string>{}});
  ASSERT_TRUE(one && two && three);
  auto all = core.Query();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  auto rels = core.QueryRelationships();
  ASSERT_TRUE(rels);
  // Only One has a member, so the two empty groups contribute no pair.
  EXPECT_EQ(*rels, (std::vector<GroupDevice>{{a.ID, *one}}));
  EXPECT_EQ(core.QueryByID(*two)->Devices, std::nullopt);
  const auto missing = core.QueryByID(toolkit::NewUUID());
  // Is finds ErrNotFound even though the error text has gained the "query by id" prefix.
  EXPECT_TRUE(Is(missing.Err(), ErrNotFound));
  EXPECT_EQ(missing.Err().Text(), "query by id: group entry not found");

  // A match on either list is enough: One goes by id and Two by name. The malformed id matches
  // nothing and does not fail the batch.
  ASSERT_FALSE(core.DeleteBatchByNameAndID({*one, "not-a-uuid"}, {"Two"}));
  all = core.Query();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().ID, *three);
}

}  // namespace
}  // namespace tavri::business::group
