// The space core against a migrated PostgreSQL database: the schedule rules,
// the cron expressions, what is written, announced and handed over, and that
// every read and write stays on the core's own application row.
#include "business/space/core.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fixture.hpp"
#include "toolkit/database/errors.hpp"

namespace tavri::business::space {
namespace {

using testing::kApp;
using testing::kOtherApp;
using Json = nlohmann::ordered_json;

// Follows the backup schedule from request to hand-over. The rule tests call Core's static
// functions without a database; the tests on this fixture run a Core against its row in
// PostgreSQL, with `events_` collecting what is announced and `auto_bak_` holding the schedule
// handed over. Update validates a request and stores it before others learn of it, so a refused
// request or a failed write must leave both the events and the hand-over untouched. AutoBak
// numbers its changes, which lets a watcher wait for one it hasn't applied.
class SpaceCoreTest : public testing::SpaceFixture {};

// Values sit on both sides of the limits: 1 and 100 backups pass while 0 and 101 don't, date 31
// passes and 32 doesn't. Hours may have one digit but minutes need two, so `9:05` is valid and
// `09:5` isn't. Day lists are matched exactly: a space after the comma, a trailing comma or
// capitals are refused.
TEST(SpaceRulesTest, Validate) {
  const std::string days_choice = "`days` must choose from [mon tue wed thu fri sat sun]";
  struct Case {
    // Filled by position: enabled, amount, frequency, days, date, time. Empty days or a date of 0
    // mean not set, which is why 0 passes in a daily row and fails in a monthly one.
    UpdateAutoRecovery r;
    std::string error;  // empty: valid
  } cases[] = {
      {{true, 5, "daily", "", 0, "03:30"}, ""},
      {{false, 1, "daily", "", 0, "9:05"}, ""},
      {{true, 100, "weekly", "mon,tue,wed,thu,fri,sat,sun", 0, "23:59"}, ""},
      {{true, 3, "monthly", "", 31, "00:00"}, ""},
      {{true, 0, "daily", "", 0, "03:30"}, "`max_amt` must be: 0 > max_amt <= 100"},
      {{true, 101, "daily", "", 0, "03:30"}, "`max_amt` must be: 0 > max_amt <= 100"},
      {{true, -1, "daily", "", 0, "03:30"}, "`max_amt` must be: 0 > max_amt <= 100"},
      // The rules hold for a disabled schedule too.
      {{false, 5, "daily", "", 0, ""}, "`time` must be set"},
      {{true, 5, "daily", "", 0, "09:5"},
       "`time` format: parsing time \"09:5\": want hours 0 to 23 in one or two digits, a colon "
       "and minutes 00 to 59 in two digits"},
      {{true, 5, "daily", "", 0, "24:00"},
       "`time` format: parsing time \"24:00\": want hours 0 "
       "to 23 in one or two digits, a colon and minutes 00 "
       "to 59 in two digits"},
      {{true, 5, "daily", "", 0, "12:60"},
       "`time` format: parsing time \"12:60\": want hours 0 "
       "to 23 in one or two digits, a colon and minutes 00 "
       "to 59 in two digits"},
      {{true, 5, "daily", "", 0, "123:00"},
       "`time` format: parsing time \"123:00\": want hours 0 "
       "to 23 in one or two digits, a colon and minutes 00 "
       "to 59 in two digits"},
      {{true, 5, "daily", "", 0, "1a:00"},
       "`time` format: parsing time \"1a:00\": want hours 0 "
       "to 23 in one or two digits, a colon and minutes 00 "
       "to 59 in two digits"},
      {{true, 5, "daily", "", 0, "12:00 "},
       "`time` format: parsing time \"12:00 \": want hours 0 "
       "to 23 in one or two digits, a colon and minutes 00 "
       "to 59 in two digits"},
      {{true, 5, "yearly", "", 0, "03:30"}, "`repeat` must be one of [daily weekly monthly]"},
      {{true, 5, "", "", 0, "03:30"}, "`repeat` must be one of [daily weekly monthly]"},
      {{true, 5, "daily", "mon", 0, "03:30"}, "`days` cannot be set for frequency `daily`"},
      {{true, 5, "daily", "", 3, "03:30"}, "`date` cannot bet set for frequency `daily`"},
      {{true, 5, "weekly", "", 0, "03:30"}, "`days` must be set for frequency `weekly`"},
      {{true, 5, "weekly", "mon,funday", 0, "03:30"}, days_choice},
      {{true, 5, "weekly", "mon, tue", 0, "03:30"}, days_choice},
      {{true, 5, "weekly", "mon,", 0, "03:30"}, days_choice},
      {{true, 5, "weekly", "MON", 0, "03:30"}, days_choice},
      {{true, 5, "weekly", "mon", 2, "03:30"}, "`date` cannot bet set for frequency `weekly`"},
      {{true, 5, "monthly", "", 0, "03:30"}, "`date` must be between 1 and 31"},
      {{true, 5, "monthly", "", 32, "03:30"}, "`date` must be between 1 and 31"},
      {{true, 5, "monthly", "fri", 1, "03:30"}, "`days` cannot be set for frequency `monthly`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.r.Repeat + " " + c.r.Days + " " + c.r.Time);
    EXPECT_EQ(Core::Validate(c.r).Text(), c.error);
  }
}

// The fields are minute, hour, day of month, month and weekday, with leading zeros dropped: daily
// at `03:30` gives `30 3 * * *`. Weekdays keep the order of the request, with sun as 0 and sat as
// 6, so `mon,sun` becomes `1,0`. Missing or unknown days and dates outside 1 to 31 are refused
// here as well, without relying on an earlier Validate.
TEST(SpaceRulesTest, GenerateCronExpression) {
  struct Case {
    UpdateAutoRecovery r;
    std::string want;  // the expression, or the error
    bool ok;
  } cases[] = {
      {{true, 5, "daily", "", 0, "03:30"}, "30 3 * * *", true},
      {{true, 5, "daily", "", 0, "9:05"}, "5 9 * * *", true},
      {{true, 5, "weekly", "mon,wed", 0, "22:00"}, "0 22 * * 1,3", true},
      {{true, 5, "weekly", "mon,sun", 0, "01:15"}, "15 1 * * 1,0", true},
      {{true, 5, "weekly", "sat,fri,thu,tue", 0, "00:00"}, "0 0 * * 6,5,4,2", true},
      {{true, 5, "monthly", "", 15, "18:45"}, "45 18 15 * *", true},
      {{true, 5, "weekly", "", 0, "01:15"}, "days must be set", false},
      // An unknown day never becomes Sunday.
      {{true, 5, "weekly", "mon,xyz", 0, "01:15"},
       "`days` must choose from [mon tue wed thu fri sat sun]",
       false},
      {{true, 5, "monthly", "", 0, "01:15"}, "date must be between 1 and 31", false},
      {{true, 5, "monthly", "", 40, "01:15"}, "date must be between 1 and 31", false},
      {{true, 5, "yearly", "", 0, "01:15"},
       "failed to generate cron expression from body[{Enabled:true MaxAmt:5 Repeat:yearly Days: "
       "Date:0 Time:01:15}]",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = Core::GenerateCronExpression(c.r);
    ASSERT_EQ(got.Ok(), c.ok) << got.Err().Text();
    EXPECT_EQ(c.ok ? *got : got.Err().Text(), c.want);
  }
}

TEST(SpaceRulesTest, RecoverySettingsJson) {
  // Every key but `enabled` is left out when empty or zero.
  EXPECT_EQ(ToJson(RecoverySettings{}).dump(), R"({"enabled":false})");
  const RecoverySettings full{true, 5, "monthly", "", 4, "01:15", "15 1 4 * *"};
  EXPECT_EQ(ToJson(full).dump(),
            R"({"enabled":true,"max_amt":5,"repeat":"monthly","date":4,"time":"01:15",)"
            R"("cron_expression":"15 1 4 * *"})");
  // Plain nlohmann::json sorts its keys, so this also shows that reading doesn't depend on the
  // order they were written in.
  auto back = RecoverySettingsFromJson(nlohmann::json::parse(ToJson(full).dump()));
  ASSERT_TRUE(back) << back.Err().Text();
  EXPECT_EQ(*back, full);

  // A value of the wrong type is an error and isn't replaced by a default. 99999999999 is a whole
  // number but exceeds a 32-bit int, so it is refused instead of being cut down.
  for (const char* bad : {"null", "[]", "\"text\"", R"({"enabled":"yes"})", R"({"max_amt":"5"})",
                          R"({"date":1.5})", R"({"time":7})", R"({"max_amt":99999999999})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(RecoverySettingsFromJson(nlohmann::json::parse(bad)));
  }
}

TEST_F(SpaceCoreTest, ReadsAndWritesOnlyItsOwnRow) {
  // Find without an application returns the other application's row, so a core that used it would
  // show up below with the wrong `application_id`.
  auto first = repo_->Find();
  ASSERT_TRUE(first) << first.Err().Text();
  EXPECT_EQ(first->application_id, kOtherApp);

  auto found = core_->Find();
  ASSERT_TRUE(found) << found.Err().Text();
  EXPECT_EQ(found->application_id, kApp);
  EXPECT_EQ(found->space_name, "");
  EXPECT_EQ(found->recovery_settings, RecoverySettings{});

  const std::string other = otherRow();
  // An Error converts to true when it holds a failure, a Result when it holds a value. Success is
  // therefore asserted with ASSERT_FALSE here and with ASSERT_TRUE for Update.
  ASSERT_FALSE(core_->CreateName("Lobby"));
  UpdateSpace u;
  u.SpaceName = "Hall";
  u.Recovery = weekly();
  ASSERT_TRUE(core_->Update(u));
  EXPECT_EQ(otherRow(), other);
  // Update replaces the name set before; the limit to a first name belongs to CreateName.
  EXPECT_EQ(core_->Find()->space_name, "Hall");

  // A core of an application without a row finds nothing and writes nothing.
  Core stray(std::make_shared<toolkit::Logger>("space", toolkit::Level::Warn,
                                               std::vector<std::shared_ptr<toolkit::Sink>>{}),
             *repo_, auto_bak_, "0c000000-0000-4000-8000-00000000000c");
  // Drops the events of the writes above, so the last check sees nothing but what `stray` did.
  events_.Take();
  EXPECT_TRUE(Is(stray.Find().Err(), toolkit::database::ResourceNotFound));
  EXPECT_TRUE(Is(stray.CreateName("X"), toolkit::database::ResourceNotFound));
  EXPECT_FALSE(stray.Update(u));
  EXPECT_TRUE(events_.Take().empty());
}

TEST_F(SpaceCoreTest, NameIsSetOnce) {
  ASSERT_FALSE(core_->CreateName("Lobby"));
  auto ev = events_.Take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "SPACE_UPDATED");
  EXPECT_EQ(ev[0].payload, Json({{"space_name", "Lobby"}}));

  Error again = core_->CreateName("Hall");
  EXPECT_TRUE(Is(again, ErrNameAlreadySet));
  EXPECT_EQ(again.Text(), "space name already set as Lobby");
  EXPECT_EQ(core_->Find()->space_name, "Lobby");
  EXPECT_TRUE(events_.Take().empty());

  // The write itself refuses to replace a name, whoever asks.
  EXPECT_TRUE(Is(repo_->CreateName(kApp, "Hall"), ErrNameAlreadySet));
  EXPECT_EQ(core_->Find()->space_name, "Lobby");
  EXPECT_TRUE(events_.Take().empty());
}

TEST_F(SpaceCoreTest, ConcurrentFirstNamesHaveOneWinner) {
  // Two cores over one row stand for two writers the core's own lock does not order.
  auto second = makeCore();
  Error a, b;
  std::thread ta([&] { a = core_->CreateName("A"); });
  std::thread tb([&] { b = second->CreateName("B"); });
  ta.join();
  tb.join();
  // Exactly one call may succeed. Which one is left open, since the threads can reach the row in
  // either order.
  ASSERT_NE(a.Ok(), b.Ok()) << a.Text() << " / " << b.Text();
  const std::string winner = a.Ok() ? "A" : "B";
  const Error& loser = a.Ok() ? b : a;
  EXPECT_TRUE(Is(loser, ErrNameAlreadySet));
  // The loser reports the stored name, not its own: if `A` wins, the other call ends with `already
  // set as A`.
  EXPECT_EQ(loser.Text(), "space name already set as " + winner);
  EXPECT_EQ(core_->Find()->space_name, winner);
  EXPECT_EQ(events_.Take().size(), 1u);
}

TEST_F(SpaceCoreTest, UpdateStoresAnnouncesAndHandsOver) {
  UpdateSpace u;
  u.Recovery = weekly();
  auto stored = core_->Update(u);
  ASSERT_TRUE(stored) << stored.Err().Text();
  // The last value isn't part of the request. Update derives it from `mon,sun` at 01:15 and stores
  // it with the settings, so Find returns it too.
  const RecoverySettings want{true, 5, "weekly", "mon,sun", 0, "01:15", "15 1 * * 1,0"};
  EXPECT_EQ(stored->recovery_settings, want);
  EXPECT_EQ(core_->Find()->recovery_settings, want);

  auto ev = events_.Take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "SPACE_UPDATED");
  EXPECT_EQ(
      ev[0].payload.dump(),
      R"({"settings":{"space_name":"","recovery_settings":{"enabled":true,"max_amt":5,)"
      R"("repeat":"weekly","days":"mon,sun","time":"01:15","cron_expression":"15 1 * * 1,0"}}})");

  const BackupSchedule handed = auto_bak_->Current();
  EXPECT_EQ(handed.Change, 1u);
  EXPECT_TRUE(handed.AutoEnabled);
  EXPECT_EQ(handed.MaxAmt, 5);
  EXPECT_EQ(handed.AutoCronExp, "15 1 * * 1,0");

  // The same request again, and an empty one: nothing written, announced or handed over.
  const std::string version = rowVersion();
  ASSERT_TRUE(core_->Update(u));
  ASSERT_TRUE(core_->Update(UpdateSpace{}));
  // Comparing fields couldn't tell a skipped write from one that stored the same values again; the
  // row version can.
  EXPECT_EQ(rowVersion(), version);
  EXPECT_TRUE(events_.Take().empty());
  EXPECT_EQ(auto_bak_->Current().Change, 1u);

  // A new name alone is written and announced; the schedule is not handed over again.
  UpdateSpace name_only;
  name_only.SpaceName = "Hall";
  auto renamed = core_->Update(name_only);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->space_name, "Hall");
  EXPECT_EQ(renamed->recovery_settings, want);
  EXPECT_EQ(events_.Take().size(), 1u);
  EXPECT_EQ(auto_bak_->Current().Change, 1u);
}

TEST_F(SpaceCoreTest, RefusedUpdatesLeaveEverythingAlone) {
  ASSERT_FALSE(core_->CreateName("Lobby"));
  events_.Take();
  UpdateAutoRecovery bad_days = weekly();
  bad_days.Days = "";
  struct Case {
    // nullopt leaves a field out of the request, while an empty string asks for a blank name and
    // is refused. Two rows pair a good half with a bad one, and then neither half may be stored.
    std::optional<std::string> name;
    std::optional<UpdateAutoRecovery> recovery;
    std::string error;
  } cases[] = {
      {"", std::nullopt, "name cannot be blank"},
      {" \t\n", weekly(), "name cannot be blank"},
      {std::nullopt, UpdateAutoRecovery{true, 0, "daily", "", 0, "01:00"},
       "`max_amt` must be: 0 > max_amt <= 100"},
      {"Hall", bad_days, "`days` must be set for frequency `weekly`"},
  };
  const std::string version = rowVersion();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto got = core_->Update(UpdateSpace{c.name, c.recovery});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Text(), c.error);
  }
  EXPECT_EQ(rowVersion(), version);
  EXPECT_TRUE(events_.Take().empty());
  EXPECT_EQ(auto_bak_->Current().Change, 0u);
}

TEST_F(SpaceCoreTest, FailedWriteHandsNothingOver) {
  // A weekly schedule passes the core's own rules, so this constraint moves the refusal to the
  // write itself. Rows without a `repeat` still satisfy it, because NULL is distinct from
  // `weekly`.
  exec(
      "ALTER TABLE settings ADD CONSTRAINT no_weekly_backups "
      "CHECK (recovery_settings->>'repeat' IS DISTINCT FROM 'weekly')");
  UpdateSpace u;
  u.SpaceName = "Hall";
  u.Recovery = weekly();
  auto got = core_->Update(u);
  ASSERT_FALSE(got);
  EXPECT_NE(got.Err().Text().find("no_weekly_backups"), std::string::npos) << got.Err().Text();
  EXPECT_TRUE(events_.Take().empty());
  EXPECT_EQ(auto_bak_->Current().Change, 0u);
  // Name and schedule are stored together: `Hall` broke no rule, yet it isn't kept when the
  // schedule is refused.
  EXPECT_EQ(core_->Find()->space_name, "");
}

TEST_F(SpaceCoreTest, StoredScheduleThatIsNotAnObjectIsAnError) {
  exec("UPDATE settings SET recovery_settings = '[1]' WHERE application_id = $1", {kApp});
  EXPECT_FALSE(core_->Find());
  EXPECT_TRUE(core_->CreateName("Lobby"));  // an error: the row cannot be read
  EXPECT_TRUE(events_.Take().empty());
}

TEST_F(SpaceCoreTest, WatcherSeesTheLastOfQuickChanges) {
  std::vector<BackupSchedule> seen;
  std::thread watcher([&] {
    std::uint64_t applied = 0;
    while (applied < 2) {
      // Returns once there is a change other than `applied`. If both updates land before the
      // watcher runs, it gets 2 straight away and misses 1, so the checks below look at the last
      // entry and not at how many there are.
      auto s = auto_bak_->WaitChange(applied);
      if (!s) return;
      seen.push_back(*s);
      applied = s->Change;
    }
  });
  UpdateSpace first;
  first.Recovery = UpdateAutoRecovery{true, 3, "daily", "", 0, "02:00"};
  UpdateSpace second;
  // A disabled schedule still gets its expression: date 9 at 04:10 gives `10 4 9 * *`.
  second.Recovery = UpdateAutoRecovery{false, 7, "monthly", "", 9, "04:10"};
  ASSERT_TRUE(core_->Update(first));
  ASSERT_TRUE(core_->Update(second));
  watcher.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Change, 2u);
  EXPECT_FALSE(seen.back().AutoEnabled);
  EXPECT_EQ(seen.back().MaxAmt, 7);
  EXPECT_EQ(seen.back().AutoCronExp, "10 4 9 * *");
  EXPECT_EQ(core_->Find()->recovery_settings.CronExpression, seen.back().AutoCronExp);

  // A watcher that was busy when a change came gets it at once.
  auto late = auto_bak_->WaitChange(1);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->AutoCronExp, "10 4 9 * *");
}

TEST(AutoBakTest, StopWakesTheWatcher) {
  AutoBak bak;
  // One Set brings the change number to 1, so `WaitChange(1)` below has nothing new to return and
  // can end only through Stop.
  bak.Set(true, 2, "0 1 * * *");
  // Starts with a value, so finding it empty later proves that the wait returned nothing and the
  // thread assigned it.
  std::optional<BackupSchedule> got = BackupSchedule{};
  std::thread watcher([&] { got = bak.WaitChange(1); });
  bak.Stop();
  watcher.join();
  EXPECT_FALSE(got);
  // After Stop even an unseen change is withheld: number 1 is newer than 0, but the result is
  // empty.
  EXPECT_FALSE(bak.WaitChange(0));
}

}  // namespace
}  // namespace tavri::business::space
