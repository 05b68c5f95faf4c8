// The device repository against a migrated PostgreSQL database, with a
// recording event sink and a recording console behind the real device-list bridge.
#include "business/device/repository.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "../migrated_db.hpp"
#include "support/capture.hpp"
#include "support/events.hpp"
#include "toolkit/database/db.hpp"
#include "toolkit/database/errors.hpp"
#include "toolkit/database/fresh_database.hpp"
#include "toolkit/database/migrator.hpp"
#include "toolkit/database/transaction.hpp"

namespace tavri::business::device {
namespace {

namespace db = toolkit::database;
using namespace std::chrono_literals;

using Sent = tavri::testing::RecordingEvents::Event;

// The console's side of the device list.
class RecordingConsole : public framework::console::DeviceListManager {
 public:
  // Writes one line per device, "update mac status name", so tests can compare the mirrored calls
  // and their order as plain strings.
  Error UpdateDevices(const std::string&, const std::vector<framework::console::Device>& devices) override {
    std::lock_guard lock(mu_);
    for (const auto& d : devices) calls_.push_back("update " + d.Mac + " " + d.Status + " " + d.Name);
    return {};
  }
  Error RemoveDevice(const std::string&, const std::string& mac) override {
    std::lock_guard lock(mu_);
    calls_.push_back("remove " + mac);
    return {};
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Hands over the recorded calls and leaves the list empty, so each check covers only what
    // happened since the last one.
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Reduces events to their names in order, for tests that care about the sequence and not the
// payloads.
std::vector<std::string> names(const std::vector<Sent>& sent) {
  std::vector<std::string> out;
  for (const auto& s : sent) out.push_back(s.name);
  return out;
}

using Strings = std::vector<std::string>;

// The repository writes to a real database, sends events to sink_ and mirrors devices through a
// real VelmoDevList into console_. Database and bridge logs are captured too, so that tests can
// search them for secrets.
class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db_.Open(&why_, dblog_.logger)) GTEST_SKIP() << "services not running (start scripts/services.sh): " << why_;
    list_ = std::make_unique<framework::console::VelmoDevList>(
        tavri::testing::MemoryLogger("velmo", velmo_log_), console_);
    // The sealer needs a key; a fixed 32-byte one lets values sealed in one step be opened in
    // another. StoredPasswordForms builds a second sealer with a different key.
    sealer_ = *PasswordSealer::FromKey(std::string(32, 'k'), nullptr);
    repo_ = std::make_unique<Repo>(db_.db(), &sink_, list_.get(), sealer_, RepoOptions{&clock_});
  }

  // `n` must be a single hex digit, as it completes the ID, MAC and GUID. Different digits give
  // devices that collide nowhere, and the same digit gives the same device again, which tests use
  // to recall its MAC or ID.
  Device sample(const std::string& n = "1") {
    Device d;
    d.ID = "0b9c8e3c-0000-4000-8000-00000000000" + n;
    d.Name = "Speaker " + n;
    d.Mac = "AABBCCDDEE0" + n;
    d.Platform = "TPL-PORT";
    d.SysID = "aa04";
    d.GUID = "0b9c8e3c-0000-4000-8000-0000000000a" + n;
    d.Firmware = "1.2.3";
    d.IP = "10.0.0." + n;
    d.State = kGettingReady;
    d.Info.Volume = 30;
    d.Info.Source = "line";
    d.ExtraInfo.OutgoingIFace = "eth0";
    d.ExtraInfo.Uptime = 99;
    d.NowPlaying.Title = "Song";
    d.Username = "admin";
    d.Password = "factory-pw";
    // Six bytes: zero, one, both kinds of quote, a backslash and an x. The explicit length is
    // required, since a plain C string would end at the leading zero byte.
    d.Autolink = std::string("\x00\x01'\"\\x", 6);
    // PostgreSQL keeps timestamps to the microsecond, so this value comes back exactly; finer
    // digits would not.
    d.BootTime = Time(1700000000s) + 123456us;
    d.AdoptedAt = Time(1700000100s);
    return d;
  }

  // Reads the first column of the first row, bypassing the repository to show what is really
  // stored. The query must return at least one row.
  std::string sql1(const std::string& q, const Strings& params = {}) { return db_.fresh().Query(q, params)[0][0]; }

  std::string why_;
  db::testing::CapturedLogger dblog_{"database"};
  tavri::testing::MigratedDb db_;
  tavri::testing::RecordingEvents sink_;
  RecordingConsole console_;
  std::shared_ptr<tavri::testing::MemorySink> velmo_log_ = std::make_shared<tavri::testing::MemorySink>();
  std::unique_ptr<framework::console::VelmoDevList> list_;
  std::shared_ptr<const PasswordSealer> sealer_;
  // The 250 microseconds make a fraction with trailing zeros, which the event payload shortens to
  // ".00025".
  toolkit::ManualClock clock_{Time(1710000000s) + 250us};
  // Declared last, so it is destroyed before the sink, bridge and clock it holds pointers to.
  std::unique_ptr<Repo> repo_;
};

TEST_F(RepoTest, CreateStoresEveryColumnAndAnnounces) {
  Device d = sample();
  ASSERT_FALSE(repo_->Create(d));

  auto sent = sink_.Take();
  ASSERT_EQ(names(sent), Strings{"DEVICE_CREATED"});
  EXPECT_EQ(sent[0].payload["id"], d.ID);
  EXPECT_EQ(sent[0].payload["created_at"], "2024-03-09T16:00:00.00025Z");
  EXPECT_FALSE(sent[0].payload.contains("password"));
  // The console has its own words for states: kGettingReady appears there as "adopting", and later
  // tests show kConnected as "online" and kDisconnected as "offline".
  EXPECT_EQ(console_.Take(), Strings{"update AABBCCDDEE01 adopting Speaker 1"});

  auto got = repo_->FindByID(d.ID);
  ASSERT_TRUE(got) << got.Err().Text();
  EXPECT_EQ(got->Name, d.Name);
  EXPECT_EQ(got->GUID, d.GUID);
  EXPECT_EQ(got->Info, d.Info);
  EXPECT_EQ(got->ExtraInfo, d.ExtraInfo);
  EXPECT_EQ(got->NowPlaying, d.NowPlaying);
  EXPECT_EQ(got->Autolink, d.Autolink);
  EXPECT_EQ(got->BootTime, d.BootTime);
  EXPECT_EQ(got->AdoptedAt, d.AdoptedAt);
  // The sample leaves both times unset, so the repository fills them from its clock.
  EXPECT_EQ(got->CreatedAt, clock_.Now());
  EXPECT_EQ(got->UpdatedAt, clock_.Now());
  EXPECT_FALSE(got->PendingRestore);

  // The JSON columns hold the full record, zero values included.
  EXPECT_EQ(sql1("SELECT now_playing::text FROM devices"),
            R"({"song": "Song", "album": "", "artist": "", "length": 0, "current": 0, "cover_path": ""})");
  // The sample sets only two of the info fields, yet all six keys are stored.
  EXPECT_EQ(Json::parse(sql1("SELECT info::text FROM devices")).size(), 6u);

  // The password is sealed at rest and opens back.
  const std::string stored = sql1("SELECT password FROM devices");
  EXPECT_TRUE(stored.starts_with("enc:v1:")) << stored;
  // Reading a device does not open its password: the record carries the sealed text, and
  // ClearPassword is the one step that yields the clear value.
  EXPECT_EQ(got->Password, stored);
  EXPECT_EQ(repo_->ClearPassword(*got), "factory-pw");
  // Comparing with '' does not match NULL, so this proves that an unset fingerprint is stored as
  // an empty string.
  EXPECT_EQ(sql1("SELECT count(*) FROM devices WHERE fingerprint = ''"), "1");
}

TEST_F(RepoTest, CreateWaitingForRestoreIsQuiet) {
  Device d = sample();
  // The row is written as usual; the flag only suppresses the event and the mirroring to the
  // console.
  d.PendingRestore = true;
  ASSERT_FALSE(repo_->Create(d));
  EXPECT_TRUE(sink_.Take().empty());
  EXPECT_TRUE(console_.Take().empty());
  EXPECT_TRUE(repo_->FindByID(d.ID)->IsRestored());
}

TEST_F(RepoTest, CreateFailure) {
  ASSERT_FALSE(repo_->Create(sample()));
  sink_.Take();
  console_.Take();
  Device dup = sample("2");
  // ID, GUID and name differ from the first device, which leaves the MAC as the value that
  // violates uniqueness.
  dup.Mac = sample().Mac;
  Error err = repo_->Create(dup);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("creating device: ")) << err.Text();
  // The added prefix must not hide the cause: Is still finds the database error beneath the
  // wrapped text.
  EXPECT_TRUE(Is(err, db::ErrUniqueViolation));
  EXPECT_TRUE(sink_.Take().empty());
  EXPECT_TRUE(console_.Take().empty());

  Device long_pw = sample("3");
  // One byte above the limit, the smallest length that has to be refused.
  long_pw.Password = std::string(kMaxPasswordSize + 1, 'p');
  err = repo_->Create(long_pw);
  EXPECT_TRUE(Is(err, ErrPasswordTooLong)) << err.Text();
}

TEST_F(RepoTest, Finders) {
  // One device per state: `a` keeps kGettingReady from the sample, `b` is connected and `c`
  // disconnected.
  Device a = sample("1"), b = sample("2"), c = sample("3");
  b.State = kConnected;
  c.State = kDisconnected;
  for (const auto& d : {a, b, c}) ASSERT_FALSE(repo_->Create(d));
  db_.fresh().Query("INSERT INTO groups (id, name) VALUES ('6f000000-0000-4000-8000-000000000001', 'g1'),"
                " ('6f000000-0000-4000-8000-000000000002', 'g2')");
  // Device `a` joins both groups, the second one first, `b` joins only the first and `c` none. The
  // ascending order expected further down therefore cannot come from insertion.
  db_.fresh().Query("INSERT INTO group_devices (device_id, group_id) VALUES ($1, '6f000000-0000-4000-8000-000000000002'),"
                " ($1, '6f000000-0000-4000-8000-000000000001'), ($2, '6f000000-0000-4000-8000-000000000001')",
                {a.ID, b.ID});

  EXPECT_EQ(repo_->FindAll()->size(), 3u);
  auto by_state = repo_->FindAllByState({kConnected, kDisconnected});
  ASSERT_TRUE(by_state);
  EXPECT_EQ(by_state->size(), 2u);
  EXPECT_TRUE(repo_->FindAllByState({kUpdating})->empty());
  EXPECT_EQ(repo_->FindByMac(b.Mac)->ID, b.ID);
  // Unknown ids are skipped without an error, so three ids yield two devices.
  EXPECT_EQ(repo_->FindByIDs({a.ID, c.ID, "0b9c8e3c-0000-4000-8000-0000000000ff"})->size(), 2u);
  // An empty id list is valid and gives an empty result.
  EXPECT_TRUE(repo_->FindByIDs({})->empty());
  EXPECT_EQ(repo_->FindAllByGroupID("6f000000-0000-4000-8000-000000000001")->size(), 2u);
  EXPECT_EQ(repo_->FindAllByGroupID("6f000000-0000-4000-8000-000000000002")->at(0).ID, a.ID);
  EXPECT_TRUE(*repo_->ExistsByID(a.ID));
  EXPECT_FALSE(*repo_->ExistsByID("0b9c8e3c-0000-4000-8000-0000000000ff"));

  auto with = repo_->FindByIDWithGroups(a.ID);
  ASSERT_TRUE(with) << with.Err().Text();
  EXPECT_EQ(with->Name, a.Name);
  EXPECT_EQ(with->Groups, (Strings{"6f000000-0000-4000-8000-000000000001", "6f000000-0000-4000-8000-000000000002"}));
  EXPECT_EQ(ToJson(with->ToAPI())["groups"].size(), 2u);
  EXPECT_TRUE(repo_->FindByIDWithGroups(c.ID)->Groups.empty());

  // Absent rows; values are bound, never read as SQL.
  const std::string absent = "0b9c8e3c-0000-4000-8000-0000000000ff";
  EXPECT_TRUE(Is(repo_->FindByID(absent).Err(), ErrNotFound));
  EXPECT_TRUE(Is(repo_->FindByIDWithGroups(absent).Err(), ErrNotFound));
  EXPECT_EQ(repo_->FindByMac("' OR '1'='1").Err().Text(), "device entry not found");
  EXPECT_TRUE(repo_->FindAllByState({"x') OR ('1'='1"})->empty());
  // The three entries are those of the Create calls above, which were deliberately not drained.
  EXPECT_TRUE(sink_.Take().size() == 3 && console_.Take().size() == 3) << "finders announce nothing";
}

TEST_F(RepoTest, UpdateAnnouncesByState) {
  Device d = sample();
  ASSERT_FALSE(repo_->Create(d));
  sink_.Take();
  console_.Take();
  // Separates the two timestamps, so the end of the test can tell that UpdatedAt moved and
  // CreatedAt did not.
  clock_.Advance(5s);

  struct Case {
    Changes changes;
    std::string event, console;
  };
  // DEVICE_CONNECTED is raised for the change to kConnected, the other changes raise
  // DEVICE_UPDATED. The third case sets no state, yet its console line says "offline Bar": the
  // mirror shows the row after the update, not just the changed columns.
  const Case cases[] = {
      {{{"state", kConnected}, {"ip", std::string("10.9.9.9")}}, "DEVICE_CONNECTED",
       "update AABBCCDDEE01 online Speaker 1"},
      {{{"state", kDisconnected}}, "DEVICE_UPDATED", "update AABBCCDDEE01 offline Speaker 1"},
      {{{"name", std::string("Bar")}, {"info", Info{true, 70, "usb", true, "svc", "idle"}}}, "DEVICE_UPDATED",
       "update AABBCCDDEE01 offline Bar"},
  };
  for (const auto& c : cases) {
    auto got = repo_->Update(d.ID, c.changes);
    ASSERT_TRUE(got) << got.Err().Text();
    EXPECT_EQ(got->ID, d.ID);
    auto sent = sink_.Take();
    ASSERT_EQ(names(sent), Strings{c.event});
    EXPECT_EQ(sent[0].payload["id"], d.ID);
    EXPECT_EQ(console_.Take(), Strings{c.console});
  }
  auto now = repo_->FindByID(d.ID);
  // The address was set by the first case and has survived the two later updates, so columns that
  // are not named are left alone.
  EXPECT_EQ(now->IP, "10.9.9.9");
  EXPECT_EQ(now->Info.Volume, 70);
  EXPECT_EQ(now->UpdatedAt, clock_.Now());
  EXPECT_EQ(now->CreatedAt, clock_.Now() - 5s);

  // No row: an empty record, nothing announced.
  auto none = repo_->Update("0b9c8e3c-0000-4000-8000-0000000000ff", {{"state", kConnected}});
  // Updating an absent device counts as success. A caller that needs to know whether a row matched
  // has to look at the returned ID.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->ID.empty());
  EXPECT_TRUE(sink_.Take().empty());
  EXPECT_TRUE(console_.Take().empty());
}

TEST_F(RepoTest, UpdateRefusesWhatIsNoColumn) {
  Device d = sample();
  ASSERT_FALSE(repo_->Create(d));
  sink_.Take();
  console_.Take();
  struct Case {
    Changes changes;
    Error want;
  };
  // Keys must equal a column name exactly, including case, and each value must have the type of
  // its column. Info and ExtraInfo are distinct types here, even though both end up as JSON.
  const Case cases[] = {
      {{{"name = 'x', state", std::string("y")}}, ErrUnknownColumn},
      {{{"Name", std::string("y")}}, ErrUnknownColumn},
      {{{"pending_restore", std::string("true")}}, ErrColumnType},
      {{{"info", nullptr}}, ErrColumnType},  // would make the row unreadable
      {{{"info", ExtraInfo{}}}, ErrColumnType},
      {{{"boot_time", std::string("now")}}, ErrColumnType},
  };
  for (const auto& c : cases) {
    auto got = repo_->Update(d.ID, c.changes);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.Err().Text().starts_with("updating device: ")) << got.Err().Text();
    EXPECT_TRUE(Is(got.Err(), c.want)) << got.Err().Text();
  }
  // Confirms that none of the refused changes reached the row, including the one that tried to
  // slip an assignment into the key.
  EXPECT_EQ(repo_->FindByID(d.ID)->Name, d.Name);
  EXPECT_TRUE(sink_.Take().empty());

  // A database failure is wrapped the same way.
  auto bad = repo_->Update(d.ID, {{"guid", std::string("not-a-uuid")}});
  // A string is the right type for this column, so the value passes the repository's own check and
  // is turned down by PostgreSQL.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.Err().Text().starts_with("updating device: ")) << bad.Err().Text();
  EXPECT_TRUE(Is(bad.Err(), db::ErrInvalidTextRepresentation));
}

TEST_F(RepoTest, UpdateSealsThePasswordAndKeepsItFromTheConsole) {
  Device d = sample();
  ASSERT_FALSE(repo_->Create(d));
  auto got = repo_->Update(d.ID, {{"password", std::string("n3w-secret")}, {"name", std::string("N")}});
  ASSERT_TRUE(got);
  const std::string stored = sql1("SELECT password FROM devices");
  EXPECT_TRUE(stored.starts_with("enc:v1:"));
  // The record returned by Update holds the sealed form as well, so it can be passed straight to
  // ClearPassword.
  EXPECT_EQ(repo_->ClearPassword(*got), "n3w-secret");
  // Searching for the prefix of sealed values catches a leak of the encrypted form, whatever key
  // the payload might use for it.
  for (const auto& s : sink_.Take()) EXPECT_EQ(s.payload.dump().find("enc:v1"), std::string::npos);
  EXPECT_EQ(velmo_log_->Text().find("n3w-secret"), std::string::npos);
  EXPECT_EQ(velmo_log_->Text().find(stored), std::string::npos);
  // The SQL log is searched for the clear text only, as sealing has to happen before the value is
  // bound to the statement.
  EXPECT_EQ(dblog_.sink->All().find("n3w-secret"), std::string::npos);
}

TEST_F(RepoTest, UpdateByStructWritesEveryColumn) {
  Device d = sample();
  ASSERT_FALSE(repo_->Create(d));
  sink_.Take();
  console_.Take();

  // Starting from the stored row matters: its password is already sealed, which lets the checks
  // below show that it is not sealed a second time.
  Device saved = *repo_->FindByID(d.ID);
  // Emptied fields are written as they are, unlike with Update, where only the named columns
  // change.
  saved.Firmware = "";
  saved.Autolink.reset();
  saved.NowPlaying = {};
  ASSERT_FALSE(repo_->UpdateByStruct(saved));
  EXPECT_EQ(names(sink_.Take()), Strings{"DEVICE_UPDATED"});
  EXPECT_TRUE(console_.Take().empty()) << "no mirroring";

  auto back = *repo_->FindByID(d.ID);
  EXPECT_EQ(back.Firmware, "");
  EXPECT_FALSE(back.Autolink);
  EXPECT_EQ(back.Password, saved.Password) << "a sealed value is stored as it is";
  EXPECT_EQ(repo_->ClearPassword(back), "factory-pw");

  Device ghost = sample("7");
  // Without a matching row the call succeeds but neither inserts nor announces, much like Update.
  ASSERT_FALSE(repo_->UpdateByStruct(ghost));
  EXPECT_TRUE(sink_.Take().empty());
  EXPECT_FALSE(*repo_->ExistsByID(ghost.ID)) << "no insert";
}

TEST_F(RepoTest, DeleteAnnouncesEvenWithoutARow) {
  Device d = sample();
  ASSERT_FALSE(repo_->Create(d));
  sink_.Take();
  console_.Take();
  for (int i = 0; i < 2; ++i) {  // the second time nothing matches
    ASSERT_FALSE(repo_->Delete(d));
    auto sent = sink_.Take();
    ASSERT_EQ(names(sent), Strings{"DEVICE_DELETED"});
    // The payload holds nothing but the id, which the caller supplies, so it can be built even
    // when no row was deleted.
    EXPECT_EQ(sent[0].payload.dump(), R"({"id":")" + d.ID + R"("})");
    EXPECT_EQ(console_.Take(), Strings{"remove AABBCCDDEE01"});
  }
  ASSERT_FALSE(repo_->Create(sample("2")));
  sink_.Take();
  console_.Take();
  // Deleting by MAC removes the row silently: unlike Delete, it neither raises an event nor
  // informs the console.
  ASSERT_FALSE(repo_->DeleteByMac(sample("2").Mac));
  EXPECT_TRUE(repo_->FindAll()->empty());
  EXPECT_TRUE(sink_.Take().empty());
  EXPECT_TRUE(console_.Take().empty());
}

TEST_F(RepoTest, TransactionAnnouncesOnlyAfterCommit) {
  // Rollback runs first so that the table is empty again and the commit round can create the same
  // device with the same ID.
  for (bool commit : {false, true}) {
    auto tx = db_.db().Begin();
    ASSERT_TRUE(tx);
    // The returned repository works on the transaction and holds back its announcements until the
    // commit.
    Repo in_tx = repo_->UnderTx(**tx);
    Device d = sample();
    ASSERT_FALSE(in_tx.Create(d));
    ASSERT_TRUE(in_tx.Update(d.ID, {{"state", kConnected}}));
    ASSERT_FALSE(in_tx.Delete(d));
    // Creating the device again after the delete leaves a row to find, and shows that the queued
    // announcements are not merged.
    ASSERT_FALSE(in_tx.Create(d));
    EXPECT_TRUE(sink_.Take().empty());
    EXPECT_TRUE(console_.Take().empty());
    if (!commit) {
      (*tx)->Rollback();
      EXPECT_TRUE(sink_.Take().empty());
      EXPECT_TRUE(console_.Take().empty());
      EXPECT_FALSE(*repo_->ExistsByID(d.ID));
    } else {
      ASSERT_FALSE((*tx)->Commit());
      // All four come out in the order of the calls, with the repeated creation kept as a separate
      // entry.
      EXPECT_EQ(names(sink_.Take()), (Strings{"DEVICE_CREATED", "DEVICE_CONNECTED", "DEVICE_DELETED", "DEVICE_CREATED"}));
      EXPECT_EQ(console_.Take(), (Strings{"update AABBCCDDEE01 adopting Speaker 1", "update AABBCCDDEE01 online Speaker 1",
                                         "remove AABBCCDDEE01", "update AABBCCDDEE01 adopting Speaker 1"}));
      EXPECT_TRUE(*repo_->ExistsByID(d.ID));
    }
  }
}

TEST_F(RepoTest, NullJsonColumnFailsTheRead) {
  Device d = sample();
  ASSERT_FALSE(repo_->Create(d));
  const std::pair<const char*, const char*> cases[] = {
      {"info", "info is nil"}, {"extra_info", "extra info is nil"}, {"now_playing", "now playing track is nil"}};
  for (const auto& [column, text] : cases) {
    // Restores all three columns first. Otherwise the NULL from the previous case would remain and
    // could determine the error text.
    db_.fresh().Query("UPDATE devices SET info = '{}', extra_info = '{}', now_playing = '{}'");
    db_.fresh().Query(std::string("UPDATE devices SET ") + column + " = NULL");
    EXPECT_EQ(repo_->FindByID(d.ID).Err().Text(), text);
    // One unreadable row fails the whole listing; it is not left out of the result.
    EXPECT_EQ(repo_->FindAll().Err().Text(), text);
  }
}

TEST_F(RepoTest, StoredPasswordForms) {
  Device d = sample();
  d.Password = "";
  ASSERT_FALSE(repo_->Create(d));
  auto other = *PasswordSealer::FromKey(std::string(32, 'o'), nullptr);
  struct Case {
    std::string stored;
    std::optional<std::string> clear;
  };
  // A value without the sealed prefix is returned unchanged. One sealed under another key and an
  // empty one both give nullopt, so callers cannot tell these two apart.
  const Case cases[] = {
      {"legacy-clear", "legacy-clear"},      // written by an older install
      {*other->Seal("theirs"), std::nullopt},  // another console's key: the factory login applies
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Written directly by SQL, because the repository would seal the value on the way in.
    db_.fresh().Query("UPDATE devices SET password = $1", {c.stored});
    auto got = repo_->FindByID(d.ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(repo_->ClearPassword(*got), c.clear) << c.stored;
  }

  // Without a key nothing clear is written.
  Repo keyless(db_.db(), &sink_, list_.get(), nullptr);
  // The sample has a password, so without a sealer the whole creation is refused, and the last
  // check confirms that no row was left behind.
  Error err = keyless.Create(sample("2"));
  EXPECT_TRUE(Is(err, ErrNoPasswordKey)) << err.Text();
  EXPECT_FALSE(*repo_->ExistsByID(sample("2").ID));
}

}  // namespace
}  // namespace tavri::business::device
