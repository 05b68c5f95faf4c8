// The recovery service against PostgreSQL and mosquitto: a backup restored
// over a changed system, the three ways a backed-up device comes back and
// the forget of one the backup does not hold, groups recreated by MAC,
// hostile files that change nothing, passwords across key files, and the
// scheduled backups with their clean-up.
#include "business/recovery/accountant.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <set>

#include "fixture.hpp"

namespace tavri::business::recovery {
namespace {

using testing::kAppID;
using testing::RecoveryFixture;
using testing::RunMac;
namespace fs = std::filesystem;

// Adds builders for backup files and a text dump of the tables to the shared fixture. A test
// stores devices and groups, writes a backup by hand or through RunBackup, restores it, and then
// looks at the rows, the recorded events and the messages sent to devices.
class AccountantTest : public RecoveryFixture {
 protected:
  // A backup device record for `mac`.
  static device::Device backed(const std::string& mac, const std::string& name,
                               const std::string& password = "") {
    device::Device d;
    // A random id that matches no stored row, so a device that is found again after a restore was
    // matched by its MAC.
    d.ID = toolkit::NewUUID();
    d.Name = name;
    d.Mac = mac;
    d.Platform = "TPL-PORT";
    d.SysID = "aa04";
    d.Firmware = "4.2.1";
    d.IP = "127.0.0.9";
    d.State = device::kConnected;
    d.Username = "ubnt";
    // Written as given: callers pass a sealed text, a clear one, or nothing.
    d.Password = password;
    return d;
  }
  // Members are given by MAC alone, which is all a restore needs to find them; the id is random
  // and is not kept.
  static Json groupOf(const std::string& name, const std::vector<std::string>& macs) {
    Json members = Json::array();
    for (const auto& m : macs) members.push_back({{"mac", m}});
    return {{"id", toolkit::NewUUID()}, {"name", name}, {"metadata", {{"devices", members}}}};
  }
  // An empty groups array means the backup holds no groups, while nullopt leaves the table out of
  // the file, and a restore treats the two differently. Settings are left out unless given.
  std::string writeBackup(const std::string& name, const std::vector<device::Device>& devices,
                          std::optional<Json> groups = Json::array(),
                          std::optional<Json> settings = std::nullopt) {
    Json records = Json::object();
    Json list = Json::array();
    for (const auto& d : devices) list.push_back(DeviceToJson(d));
    records["devices"] = list;
    if (groups) records["groups"] = *groups;
    if (settings) records["settings"] = *settings;
    const std::string p = path(name);
    write(p, EncodeBackup(records));
    return p;
  }
  // Every row of the tables a restore may touch, as text.
  std::string snapshot() {
    std::string out;
    for (const char* table :
         {"devices", "groups", "group_devices", "group_multicasts", "settings"}) {
      // Whole rows are dumped, so a change in any column shows up. The sort is needed because
      // PostgreSQL promises no row order without one.
      for (const auto& row :
           Rows(std::string("SELECT row_to_json(t)::text FROM ") + table + " t ORDER BY 1")) {
        out += row[0] + "\n";
      }
    }
    return out;
  }
};

TEST_F(AccountantTest, RoundTripOverAChangedSystem) {
  BuildCores();
  BuildAccountant();
  const auto a = Store("Kitchen", device::kConnected);
  const auto b = Store("Hall", device::kConnected);
  auto gid = groups_->Create({"Floor", std::vector<std::string>{a.ID, b.ID}});
  ASSERT_TRUE(gid) << gid.Err().Text();
  ASSERT_TRUE(space_->Update(
      {"Home", space::UpdateAutoRecovery{false, 3, "weekly", "mon,wed", 0, "02:30"}}));

  const std::string file = path("backup.json");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(accountant_->RunBackup({}, file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Readable and writable by the owner only, since the file carries device passwords, even if
  // sealed.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read(file);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("secret"), std::string::npos);  // passwords leave protected
  EXPECT_NE(text.find(device::kSealedPasswordPrefix), std::string::npos);
  EXPECT_NE(Log().find("backup completed, created file[" + file + "]"), std::string::npos);

  // The device name, the group and the space name are all changed after the backup, so each of the
  // three tables has something to bring back.
  ASSERT_TRUE(repo_->Update(a.ID, {{"name", std::string("Renamed")}}));
  ASSERT_FALSE(groups_->Delete(*gid));
  ASSERT_TRUE(space_->Update({"Elsewhere", std::nullopt}));
  // Drops the events of the set-up, leaving only those of the restore for the checks below.
  events_.Take();

  ASSERT_FALSE(Restore(file));
  accountant_->PostRestore();

  EXPECT_EQ(repo_->FindByID(a.ID)->Name, "Kitchen");
  EXPECT_EQ(repo_->ClearPassword(*repo_->FindByID(a.ID)), "secret");
  auto groups = groups_->Query();
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].Name, "Floor");
  // The group is created afresh, so anything that kept the old id no longer finds it.
  EXPECT_NE((*groups)[0].ID, *gid);  // a new identifier
  auto members = *(*groups)[0].Devices;
  // Member order is not part of the check, so both sides are sorted.
  std::sort(members.begin(), members.end());
  auto want = std::vector<std::string>{a.ID, b.ID};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(members, want);
  auto space = space_->Find();
  EXPECT_EQ(space->space_name, "Home");
  // Built from weekly, "mon,wed" and "02:30": minute 30, hour 2, any day of the month, any month,
  // weekdays 1 and 3.
  EXPECT_EQ(space->recovery_settings.CronExpression, "30 2 * * 1,3");
  EXPECT_EQ(space->recovery_settings.MaxAmt, 3);

  std::vector<std::string> names;
  std::vector<int> percents;
  Json last;
  for (const auto& e : events_.All()) {
    // The recorder also holds other events, such as those for groups. After the loop, last is the
    // payload of the final RESTORE_ event.
    if (e.name.rfind("RESTORE_", 0) != 0) continue;
    names.push_back(e.name);
    if (e.name == "RESTORE_PROGRESS") percents.push_back(e.payload["percent"].get<int>());
    last = e.payload;
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"RESTORE_STARTED", "RESTORE_PROGRESS", "RESTORE_PROGRESS",
                                      "RESTORE_PROGRESS", "RESTORE_COMPLETED"}));
  // Three tables are restored and progress is reported after each, as a whole percentage: 33, 66,
  // 100.
  EXPECT_EQ(percents, (std::vector<int>{33, 66, 100}));
  EXPECT_EQ(last, (Json{{"result", "success"}}));
  EXPECT_NE(Log().find("restore completed"), std::string::npos);
}

TEST_F(AccountantTest, ThreeWaysBackAndTheForgetOfADeviceNotInTheBackup) {
  // The transport is switched on because adopting a discovered device has to reach peer_, which is
  // checked below.
  BuildCores(/*transport=*/true);
  BuildAccountant();
  const auto stored = Store("Old name", device::kConnected);
  // Stored but left out of the backup, so the restore must forget it.
  const auto gone = Store("Gone", device::kConnected);

  // Known from discovery only, with no row in the database. Its address is local, so the adoption
  // has somewhere to connect.
  device::NewDevice seen;
  seen.Mac = RunMac();
  seen.ID = *device::DeviceID(kAppID, seen.Mac);
  seen.Name = "Tavri Streamdock";
  seen.Platform = "TPL-PORT";
  seen.SysID = "aa04";
  seen.Firmware = "4.2.1";
  seen.IP = "127.0.0.1";
  seen.State = device::kReadyToAdd;
  seen.Username = "ubnt";
  // Differs from the password in the backup, so the later check can tell which of the two was
  // kept.
  seen.Password = "factory";
  manager_->Discovery()->Add(seen);
  // Neither stored nor discovered: the restore can only note it down and wait.
  const std::string absent = RunMac();

  // One record for each way back: a stored device is renamed, a discovered one is adopted, and an
  // unknown one is marked for later.
  const std::string file =
      writeBackup("three.json", {backed(stored.Mac, "Kitchen"),
                                 backed(seen.Mac, "Porch", *sealer_->Seal("porch-pw")),
                                 backed(absent, "Attic", *sealer_->Seal("attic-pw"))});
  ASSERT_FALSE(Restore(file));

  auto renamed = repo_->FindByID(stored.ID);
  EXPECT_EQ(renamed->Name, "Kitchen");
  EXPECT_EQ(renamed->State, device::kConnected);
  EXPECT_EQ(renamed->IP, stored.IP);

  auto adopting = repo_->FindByMac(seen.Mac);
  ASSERT_TRUE(adopting) << adopting.Err().Text();
  EXPECT_EQ(adopting->Name, "Porch");
  // The adoption has only been started when Restore returns, so the device is not yet connected.
  EXPECT_EQ(adopting->State, device::kGettingReady);
  EXPECT_EQ(repo_->ClearPassword(*adopting), "porch-pw");  // not the factory login
  // The connection is made in the background, so the test polls for it.
  EXPECT_TRUE(tavri::testing::Eventually([&] { return !peer_->Seen().empty(); }));

  auto marked = repo_->FindByMac(absent);
  ASSERT_TRUE(marked) << marked.Err().Text();
  // The id is worked out from the application id and the MAC, not copied from the backup.
  EXPECT_EQ(marked->ID, *device::DeviceID(kAppID, absent));
  EXPECT_EQ(marked->State, device::kDisconnected);
  // Tells this row apart from an ordinary disconnected device: it still waits to be restored.
  EXPECT_TRUE(marked->PendingRestore);
  EXPECT_EQ(marked->Name, "Attic");
  EXPECT_EQ(repo_->ClearPassword(*marked), "attic-pw");

  EXPECT_TRUE(Is(repo_->FindByMac(gone.Mac).Err(), device::ErrNotFound));
  const auto sent = ActionsTo(gone);
  // Removing the row is not enough: the device itself is told to reset. The renamed device, by
  // contrast, is sent nothing.
  EXPECT_NE(std::find(sent.begin(), sent.end(), "factory_reset"), sent.end());
  EXPECT_TRUE(ActionsTo(stored).empty());
}

TEST_F(AccountantTest, GroupsAreRecreatedByMacAndFormerMembersAreTold) {
  BuildCores();
  BuildAccountant();
  const auto a = Dev('1'), b = Dev('2'), c = Dev('3');
  auto old = groups_->Create({"Old", std::vector<std::string>{a.ID, c.ID}});
  ASSERT_TRUE(old);
  events_.Take();

  // All three devices are in the backup, so none is forgotten and only the membership changes: a
  // stays, b joins, c drops out.
  const std::string file = writeBackup(
      "groups.json", {backed(a.Mac, a.Name), backed(b.Mac, b.Name), backed(c.Mac, c.Name)},
      Json::array({groupOf("New", {a.Mac, b.Mac})}));
  ASSERT_FALSE(Restore(file));

  auto groups = groups_->Query();
  ASSERT_EQ(groups->size(), 1u);
  const auto& created = (*groups)[0];
  EXPECT_EQ(created.Name, "New");
  ASSERT_TRUE(created.Devices);
  auto members = *created.Devices;
  std::sort(members.begin(), members.end());
  // The expected list is not sorted, so this relies on Dev('1') having a smaller id than Dev('2').
  EXPECT_EQ(members, (std::vector<std::string>{a.ID, b.ID}));

  const auto events = GroupEvents();
  ASSERT_EQ(events.size(), 2u);
  // The old group must go before the new one is created.
  EXPECT_EQ(events[0].name, "GROUP_DELETED");
  EXPECT_EQ(events[0].payload["id"], *old);
  EXPECT_EQ(events[1].name, "GROUP_CREATED");

  // c left its only group: it is told it belongs to none.
  ASSERT_FALSE(MembershipsOf(c).empty());
  // Only the last message counts, since creating the old group may have sent one too. An empty
  // list must really be sent; with silence c would keep its old group.
  EXPECT_EQ(MembershipsOf(c).back(), Json::array());
  ASSERT_FALSE(MembershipsOf(a).empty());
  EXPECT_EQ(MembershipsOf(a).back()[0]["group_id"], created.ID);
}

TEST_F(AccountantTest, ABackupWithoutGroupsReports33Then100) {
  BuildCores();
  BuildAccountant();
  const auto a = Store("Kitchen", device::kConnected);
  const std::string file =
      writeBackup("nogroups.json", {backed(a.Mac, "Den")}, std::nullopt,
                  Json{{"space_name", "Home"}, {"recovery_settings", {{"enabled", false}}}});
  std::vector<int> seen;
  // RunRestore takes the lock from its caller, who must already hold it.
  auto held = accountant_->LockRestore();
  ASSERT_FALSE(accountant_->RunRestore(
      held, file, [&](int p) { seen.push_back(p); }, RestoreOrigin::kConsole));
  // The missing groups table gives no step of its own, so progress goes from devices at 33
  // straight to settings at 100.
  EXPECT_EQ(seen, (std::vector<int>{33, 100}));
  EXPECT_EQ(RestoreEvents(),
            (std::vector<std::string>{"RESTORE_STARTED"}));  // console: no progress events
  EXPECT_NE(Log().find("table[groups] not found in backup, skipping"), std::string::npos);
  EXPECT_EQ(repo_->FindByID(a.ID)->Name, "Den");
  auto space = space_->Find();
  EXPECT_EQ(space->space_name, "Home");
  // The file gives only "enabled"; the amount, repeat and time are filled in with the defaults 1,
  // daily and 00:00.
  EXPECT_EQ(space->recovery_settings.MaxAmt, 1);
  EXPECT_EQ(space->recovery_settings.Repeat, "daily");
  EXPECT_EQ(space->recovery_settings.Time, "00:00");
}

TEST_F(AccountantTest, HostileFilesChangeNothingAndSendNothing) {
  BuildCores();
  BuildAccountant();
  const auto a = Dev('1'), b = Dev('2');
  ASSERT_TRUE(groups_->Create({"Floor", std::vector<std::string>{a.ID, b.ID}}));
  ASSERT_TRUE(
      space_->Update({"Home", space::UpdateAutoRecovery{true, 2, "daily", "", 0, "01:00"}}));
  // Taken once before the loop: every case must leave the tables exactly like this, so no failure
  // may build on an earlier one.
  const std::string before = snapshot();
  const auto good = [&](const std::string& name) { return backed(a.Mac, name); };
  // A MAC that no device in the file or the database has.
  const std::string other = RunMac();

  struct Case {
    std::string name;
    std::string text;
  };
  // Builds the outer object by hand, so a case can carry a version or records that EncodeBackup
  // would not write.
  auto encoded = [](Json records, Json version = 1) {
    return Json{{"Version", version}, {"Records", std::move(records)}}.dump();
  };
  // The cases run from text that is not JSON at all to a file that is wrong only in its last
  // table. That last one matters most: devices and groups are valid, yet neither may be applied
  // when the schedule is refused.
  const std::vector<Case> cases = {
      {"truncated", EncodeBackup({{"devices", {DeviceToJson(good("X"))}}}).substr(0, 40)},
      {"not json", "\x89PNG\r\n"},
      {"deeply nested", std::string(100000, '[')},
      {"wrong member type", encoded({{"devices", {{{"Mac", a.Mac}, {"Name", Json::array()}}}}})},
      {"version 2", encoded({{"devices", Json::array()}}, 2)},
      {"group names an unknown mac", encoded({{"devices", {DeviceToJson(good("X"))}},
                                              {"groups", Json::array({groupOf("G", {other})})}})},
      {"invalid schedule after valid tables",
       encoded({{"devices", {DeviceToJson(good("X"))}},
                {"groups", Json::array()},
                {"settings",
                 {{"space_name", "Y"},
                  {"recovery_settings", {{"repeat", "weekly"}, {"days", "someday"}}}}}})},
  };
  // Messages to devices cannot be rolled back like rows, so they are counted separately.
  const std::size_t sent_before = NewActions().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the events of the case before, so exactly two are expected each time.
    events_.Take();
    const std::string file = path("hostile.json");
    write(file, c.text);
    Error err = Restore(file);
    ASSERT_TRUE(err);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(NewActions().size(), sent_before);
    const auto events = events_.All();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "RESTORE_STARTED");
    EXPECT_EQ(events[1].name, "RESTORE_COMPLETED");
    // Listeners get the same text that the caller gets as the error.
    EXPECT_EQ(events[1].payload, (Json{{"result", "failed"}, {"error", err.Text()}}));
  }

  // A file that cannot be read has its own error, apart from one with bad content.
  EXPECT_TRUE(Is(Restore(path("missing.json")), ErrReadingFile));
  write(path("v2.json"), encoded(Json::object(), 2));
  const Error v2 = Restore(path("v2.json"));
  EXPECT_TRUE(Is(v2, ErrIncompatibleVer));
  // The message names both the version found and the one required.
  EXPECT_EQ(v2.Text(), "incompatible backup version[2], must be 1");
}

TEST_F(AccountantTest, DryRunTellsWhatARestoreWouldDoAndDoesNothing) {
  BuildCores();
  BuildAccountant();
  const auto a = Dev('1'), b = Dev('2');
  auto g = groups_->Create({"Floor", std::vector<std::string>{a.ID}});
  ASSERT_TRUE(g);
  // Not stored and not discovered, so the report must list it as marked.
  const std::string fresh = RunMac();
  const std::string file =
      writeBackup("dry.json", {backed(a.Mac, "Porch"), backed(fresh, "Attic")},
                  Json::array({groupOf("New", {a.Mac})}),
                  Json{{"space_name", "Home"}, {"recovery_settings", {{"enabled", true}}}});
  const std::string before = snapshot();
  const std::size_t sent_before = NewActions().size();
  events_.Take();
  // Reports the same outcomes a restore would have: a is renamed, the unknown MAC is marked, b is
  // missing from the file and so forgotten, and the group is replaced.
  auto report = accountant_->DryRun(file);
  ASSERT_TRUE(report) << report.Err().Text();
  EXPECT_EQ((*report)["devices"]["renamed"],
            (Json::array({{{"mac", a.Mac}, {"from", a.Name}, {"to", "Porch"}}})));
  EXPECT_EQ((*report)["devices"]["marked"], (Json::array({fresh})));
  EXPECT_EQ((*report)["devices"]["forgotten"], (Json::array({b.Mac})));
  EXPECT_EQ((*report)["groups"]["deleted"], (Json::array({{{"id", *g}, {"name", "Floor"}}})));
  EXPECT_EQ((*report)["groups"]["created"], (Json::array({"New"})));
  EXPECT_EQ((*report)["settings"]["changed"], true);
  // The file only enables backups, so the expression comes from the defaults, daily at 00:00.
  EXPECT_EQ((*report)["settings"]["recovery_settings"]["cron_expression"], "0 0 * * *");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(NewActions().size(), sent_before);
  // Not even RESTORE_STARTED is sent, so listeners do not learn of a dry run.
  EXPECT_TRUE(events_.All().empty());
}

TEST_F(AccountantTest, OneRestoreAtATime) {
  BuildCores();
  BuildAccountant();
  auto held = accountant_->TryLockRestore();
  ASSERT_TRUE(held.owns_lock());
  EXPECT_FALSE(accountant_->TryLockRestore().owns_lock());
  // A lock that is not the service's own is refused.
  std::mutex other;
  // This lock is held, but on another mutex, so owning a lock is not enough. The file x.json was
  // never written, and the error is still about the lock: it is checked before the file is read.
  EXPECT_TRUE(Is(accountant_->RunRestore(std::unique_lock(other), path("x.json"), nullptr,
                                         RestoreOrigin::kAPI),
                 ErrRestoreLockNotHeld));
  held.unlock();
  EXPECT_TRUE(accountant_->TryLockRestore().owns_lock());
}

TEST_F(AccountantTest, PasswordsSurviveAcrossKeyFiles) {
  BuildCores();
  BuildAccountant();
  // Console A and this console hold the same key in files of their own;
  // a third console holds another key.
  const std::string key_hex = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "6b";  // the fixture's key, 32 times 'k'
    return s;
  }();
  write(path("a.key"), key_hex + "\n");
  // This key file has no line end while a.key has one; Load takes both.
  write(path("c.key"), std::string(64, '1'));
  auto source = device::PasswordSealer::Load(path("a.key"), nullptr);
  auto third = device::PasswordSealer::Load(path("c.key"), nullptr);
  ASSERT_TRUE(source && third);

  // Sealed by the other console's sealer, so the restore meets a sealed text it did not make
  // itself.
  const std::string sealed = *(*source)->Seal("s3cret");
  const std::string mac = RunMac(), legacy_mac = RunMac();
  // One record carries a sealed password and the other a clear one, and the restore must handle
  // both.
  const std::string file = writeBackup(
      "keys.json", {backed(mac, "Attic", sealed), backed(legacy_mac, "Cellar", "plain-old")});
  ASSERT_FALSE(Restore(file));

  auto restored = repo_->FindByMac(mac);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->Password, sealed);  // stored as it came, not sealed again
  EXPECT_EQ(repo_->ClearPassword(*restored), "s3cret");
  // Sealing is bound to the key: with another one the password cannot be opened.
  EXPECT_FALSE((*third)->Open(restored->Password));

  auto legacy = repo_->FindByMac(legacy_mac);
  // A clear password from a backup is sealed before it is stored.
  EXPECT_TRUE(device::PasswordSealer::IsSealed(legacy->Password));
  EXPECT_EQ(repo_->ClearPassword(*legacy), "plain-old");

  // A clear password left by an older install leaves in protected form.
  ASSERT_TRUE(db_.db().Exec("UPDATE devices SET password = 'legacy' WHERE mac = $1", {mac}));
  ASSERT_FALSE(accountant_->RunBackup({}, path("out.json")));
  auto plan = DecodeBackup(read(path("out.json")));
  ASSERT_TRUE(plan);
  for (const auto& d : *plan->Devices) {
    // The backup also holds the legacy device; only the row changed above is of interest.
    if (d.Mac != mac) continue;
    EXPECT_TRUE(device::PasswordSealer::IsSealed(d.Password));
    // Opening it with the source's sealer shows that the backup was sealed with the shared key.
    EXPECT_EQ((*source)->Open(d.Password), "legacy");
  }
}

TEST_F(AccountantTest, ABackupWhoseCallerGaveUpLeavesNoFile) {
  BuildCores();
  BuildAccountant();
  struct Case {
    std::string name;
    bool cancel;  // else a deadline already passed
    Error want;
  };
  for (const auto& c : std::vector<Case>{{"canceled", true, ErrCanceled},
                                         {"deadline", false, ErrDeadlineExceeded}}) {
    SCOPED_TRACE(c.name);
    // The devices table is held, so the backup cannot finish before the
    // caller leaves (as with a database that answers late).
    auto tx = db_.db().Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("LOCK TABLE devices IN ACCESS EXCLUSIVE MODE"));
    std::stop_source stop;
    Context ctx;
    if (c.cancel) {
      // Requested before the backup starts, so the call finds its caller already gone.
      stop.request_stop();
      ctx.stop = stop.get_token();
    } else {
      // The deadline is the clock's current reading, so no time is left from the start.
      ctx.deadline = clock_.Monotonic();
    }
    const std::string file = (fs::path(folder()) / ("1_" + c.name + ".json")).string();
    // The call must return while the table is still locked. If it waited for the query, it would
    // hang here, because the lock is only released after it.
    const Error err = accountant_->RunBackup(ctx, file);
    EXPECT_TRUE(Is(err, c.want)) << err.Text();
    (*tx)->Rollback();
  }
  // The files can only be judged once the workers have ended, as one of them may still be busy
  // after RunBackup has returned.
  accountant_->Stop();  // waits for the workers
  std::set<std::string> left;
  // Walks the whole test directory, so a leftover temporary file in a subfolder is caught as well.
  for (const auto& e : fs::recursive_directory_iterator(dir_.Path())) {
    if (!e.is_directory()) left.insert(e.path().filename().string());
  }
  EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, " "));
  EXPECT_EQ(ErrDeadlineExceeded.Text(), "context deadline exceeded");
}

TEST_F(AccountantTest, ScheduledBackupKeepsTheNewestAndForeignFiles) {
  BuildCores();
  // Atomic because the scheduler may read it from its own thread while the test moves it forward.
  std::atomic<std::int64_t> now_ns{0};
  const auto at = [](std::int64_t unix) { return unix * 1'000'000'000; };
  // Thirty seconds before midnight UTC, so the daily 00:00 job is due soon but not yet.
  const std::int64_t start = 1'717'199'970;  // 2024-05-31T23:59:30Z
  now_ns = at(start);
  scheduler_ = std::make_unique<toolkit::cron::Mgr>(
      log("cron"),
      [&] { return toolkit::cron::TimePoint(std::chrono::nanoseconds(now_ns.load())); },
      toolkit::cron::Zone::Utc());
  // The service's clock is separate from the scheduler's. It is set to one second past midnight,
  // start + 31, which later gives the backup its file name.
  clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(start + 31)));
  fs::create_directories(folder());
  // Three earlier backups, 1_1000.json to 1_1002.json, with matching modification times, so their
  // order by age is known.
  for (int i = 0; i < 3; ++i) {
    const std::string p = (fs::path(folder()) / fmt::format("1_{}.json", 1000 + i)).string();
    write(p, "{}");
    struct utimbuf times {
      1000 + i, 1000 + i
    };
    ASSERT_EQ(::utime(p.c_str(), &times), 0);
  }
  // Not a backup, and given an older time than all of them below. A clean-up that went by age
  // alone would delete it first.
  write((fs::path(folder()) / "notes.txt").string(), "mine");
  struct utimbuf old_times {
    10, 10
  };
  ::utime((fs::path(folder()) / "notes.txt").c_str(), &old_times);

  BuildAccountant(scheduler_.get());
  // Keeps two backups and runs daily at 00:00.
  ASSERT_TRUE(
      space_->Update({"Home", space::UpdateAutoRecovery{true, 2, "daily", "", 0, "00:00"}}));
  // The job is registered in the background after the update, so the test polls until it appears
  // with the expected schedule.
  auto registered = [&] {
    for (const auto& e : scheduler_->Entries()) {
      if (e.name == "recovery") return e.spec == "0 0 * * *";
    }
    return false;
  };
  ASSERT_TRUE(tavri::testing::Eventually(registered));

  now_ns = at(start + 31);
  // The scheduler has to be woken to see the new time, because moving now_ns does not end its
  // sleep.
  scheduler_->Wake();
  // With start + 31 this is 1_1717200001.json.
  const std::string made = fmt::format("1_{}.json", start + 31);
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.insert(e.path().filename().string());
    return out;
  };
  ASSERT_TRUE(tavri::testing::Eventually([&] {
    // Two are kept: the new backup and 1_1002.json, so 1_1000 and 1_1001 are removed. The notes
    // file does not count towards the two.
    return names() == std::set<std::string>{made, "1_1002.json", "notes.txt", ".tmp"};
  })) << fmt::format("{}", fmt::join(names(), " "));
  EXPECT_NE(Log().find("scheduled backup started"), std::string::npos);
  EXPECT_NE(Log().find("removing file[1_1000.json]"), std::string::npos);
  // The file under its final name is complete and can be read back.
  EXPECT_TRUE(DecodeBackup(read((fs::path(folder()) / made).string())));

  // Disabling removes the job at once; a restart reads the stored schedule.
  ASSERT_TRUE(
      space_->Update({"Home", space::UpdateAutoRecovery{false, 2, "daily", "", 0, "00:00"}}));
  ASSERT_TRUE(tavri::testing::Eventually([&] { return scheduler_->Entries().empty(); }));
  EXPECT_NE(Log().find("unregistered backup cronjob: recovery"), std::string::npos);
  // Another schedule is stored, so the restart below has something different from the first one to
  // find.
  ASSERT_TRUE(
      space_->Update({"Home", space::UpdateAutoRecovery{true, 4, "monthly", "", 5, "03:00"}}));
  ASSERT_TRUE(tavri::testing::Eventually([&] { return !scheduler_->Entries().empty(); }));
  accountant_->Stop();
  // Removes the old entry, so the one found after the restart must have been registered anew.
  scheduler_->Unregister("recovery");
  // New objects over the same database stand in for a restarted process: only the stored settings
  // carry over.
  auto_bak_ = std::make_shared<space::AutoBak>();
  space_ = std::make_unique<space::Core>(log("space"), *space_repo_, auto_bak_, kAppID);
  BuildAccountant(scheduler_.get());
  // Checked without polling: the stored schedule must be registered by the time BuildAccountant
  // returns.
  ASSERT_EQ(scheduler_->Entries().size(), 1u);
  // Monthly on day 5 at 03:00 gives minute 0, hour 3, day of the month 5.
  EXPECT_EQ(scheduler_->Entries()[0].spec, "0 3 5 * *");
}

}  // namespace
}  // namespace tavri::business::recovery
