// The database service against the real server: connecting with retries,
// awkward passwords, the readiness check and the stop lines.
#include "toolkit/database/service.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <pqxx/nontransaction>
#include <sstream>
#include <thread>

#include "fresh_database.hpp"
#include "support/capture.hpp"
#include "support/tempdir.hpp"
#include "toolkit/database/errors.hpp"
#include "toolkit/database/migrator.hpp"

namespace tavri::toolkit::database {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLogger;
using testing::FreshDatabase;

// Keeps fractions of a millisecond, which the bounds on the waits need.
double ms(Duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

TEST(DatabaseService, ClosedPortGivesUpAfterSixAttempts) {
  CapturedLogger log("database");
  ConnSettings settings{"postgres", "127.0.0.1", testing::ClosedPort(),
                        "nobody",   "secret-pw", "none"};
  std::vector<Duration> waits;
  ServiceOptions options;
  // Records each wait and returns true at once, so all six attempts run without any real delay.
  options.sleeper = [&](Duration d) {
    waits.push_back(d);
    return true;
  };
  auto svc = GetDatabaseService("postgres", settings, log.logger, options);
  // An unreachable server is no error yet, as the first connection is tried in Start.
  ASSERT_TRUE(svc.Ok());
  (*svc)->Start();

  EXPECT_EQ(log.sink->Matching("Connection attempt failed").size(), 6u);
  const auto failed = log.sink->Matching("Connection establishing failed.");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("[error] database - Connection establishing failed.\n"),
            std::string::npos);
  ASSERT_EQ(waits.size(), 5u);
  double nominal = 500;
  for (Duration w : waits) {
    // The jitter is random here, so only its range can be checked: 250 to 750 ms for the first
    // wait, 375 to 1125 ms for the second. The 0.001 allows for rounding.
    EXPECT_GE(ms(w), nominal * 0.5 - 0.001);
    EXPECT_LE(ms(w), nominal * 1.5 + 0.001);
    EXPECT_LE(w, 60s);
    nominal *= 1.5;
  }
  auto instance = (*svc)->Instance();
  // A failed Start reports nothing to its caller directly. It shows in the log and in Instance,
  // which has no handle to give.
  EXPECT_TRUE(Is(instance.Err(), MissingConnInstance));
  EXPECT_FALSE((*svc)->Connected());
  EXPECT_EQ(log.sink->All().find("secret-pw"), std::string::npos);
}

TEST(DatabaseService, StartIsCutShortByStop) {
  CapturedLogger log("database");
  ConnSettings settings{"postgres", "127.0.0.1", testing::ClosedPort(), "nobody", "", "none"};
  // No sleeper is given, so the waits are real. The first lasts at least 250 ms, which leaves time
  // for Stop to arrive during it.
  auto svc = GetDatabaseService("postgres", settings, log.logger);
  ASSERT_TRUE(svc.Ok());
  std::thread starter([&] { (*svc)->Start(); });
  // Waits up to about 10 s for the first failed attempt, so that Stop meets a Start that is
  // already retrying.
  for (int i = 0; i < 1000 && log.sink->Matching("Connection attempt failed").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  (*svc)->Stop();
  starter.join();
  // A Start that was cut short ends with the same line as one that ran out of attempts.
  EXPECT_EQ(log.sink->Matching("Connection establishing failed.").size(), 1u);
  EXPECT_LT(log.sink->Matching("Connection attempt failed").size(), 6u);
}

TEST(DatabaseService, PasswordWithBlanksQuotesAndUrlCharacters) {
  TAVRI_REQUIRE_SERVICES(svc);
  const std::string role = testing::UniqueName("tavri_role");
  // Holds a blank, both kinds of quotes and a backslash, which need escaping in a key and value
  // connection string, and characters such as @ : / ? that would split a URL.
  const std::string password = R"(p a'ss "w@rd:/x\y?z=1)";
  {
    pqxx::connection admin(testing::AdminConnInfo(svc, svc.pg_db));
    pqxx::nontransaction work(admin);
    // CREATE ROLE takes no bound parameters, so the name and password are quoted into the text.
    work.exec("CREATE ROLE " + work.quote_name(role) + " LOGIN PASSWORD " + work.quote(password));
  }
  // Removes the role even when an ASSERT leaves the test early. It is declared outside the block
  // that holds the database, so the database goes first: PostgreSQL won't drop a role that still
  // owns one.
  struct DropRole {
    const tavri::testing::Services& svc;
    std::string role;
    ~DropRole() {
      pqxx::connection admin(testing::AdminConnInfo(svc, svc.pg_db));
      pqxx::nontransaction work(admin);
      work.exec("DROP ROLE IF EXISTS " + work.quote_name(role));
    }
  } drop_role{svc, role};
  {
    FreshDatabase db(svc, role);
    ConnSettings settings = db.Settings();
    settings.username = role;
    settings.password = password;

    CapturedLogger log("database");
    auto service = GetDatabaseService("postgres", settings, log.logger);
    ASSERT_TRUE(service.Ok());
    (*service)->Start();
    auto instance = (*service)->Instance();
    ASSERT_TRUE(instance.Ok()) << log.sink->All();
    auto who = (*instance)->First("SELECT current_user");
    ASSERT_TRUE(who.Ok()) << who.Err().Text();
    // The server itself names the user, which shows that the login used the new role and its
    // password.
    EXPECT_EQ((*who)[0].as<std::string>(), role);
    EXPECT_EQ(log.sink->Matching("[info] database - Connected\n").size(), 1u);

    // The migrator reaches the server with the same settings.
    tavri::testing::TempDir dir;
    tavri::testing::WriteFile(dir.Path() / "1_t.up.sql", "CREATE TABLE t (id int);");
    tavri::testing::WriteFile(dir.Path() / "1_t.down.sql", "DROP TABLE t;");
    CapturedLogger mlog("migrator");
    auto migrator = Migrator::New(mlog.logger, settings, dir.Path().string(), 1);
    ASSERT_TRUE(migrator.Ok()) << migrator.Err().Text();
    EXPECT_FALSE((*migrator)->EnsureMigrations());
    migrator.Value().reset();
    (*service)->Stop();

    EXPECT_EQ(log.sink->All().find("p a'ss"), std::string::npos) << "password logged";
    EXPECT_EQ(mlog.sink->All().find("p a'ss"), std::string::npos) << "password logged";
  }
}

TEST(DatabaseService, StatusCheckAnswersAndThenMissesTheDeadline) {
  TAVRI_REQUIRE_SERVICES(svc);
  FreshDatabase db(svc);
  CapturedLogger log("database");
  auto service = GetDatabaseService("postgres", db.Settings(), log.logger);
  ASSERT_TRUE(service.Ok());
  // Before Start the check reports the missing handle, not a deadline, so callers can tell the two
  // apart.
  EXPECT_TRUE(Is((*service)->StatusCheck(), MissingConnInstance)) << "not started";

  (*service)->Start();
  EXPECT_FALSE((*service)->StatusCheck());

  // With its database gone the server turns every connection away.
  db.Drop();
  Error err = (*service)->StatusCheck();
  // The caller gets the deadline error with its fixed text, not the server's own message about the
  // missing database.
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Text();
  EXPECT_EQ(err.Text(), "context deadline exceeded");
  (*service)->Stop();
}

// A server that takes connections and statements but never answers (stopped,
// not gone) holds the readiness check no longer than its deadline.
TEST(DatabaseService, StatusCheckIsBoundedWhenTheServerStalls) {
  // Used only as a guard. The test starts a cluster of its own, because freezing the shared one
  // would stall other tests running at the same time.
  TAVRI_REQUIRE_SERVICES(shared);  // the scripts and packages are in place
  tavri::testing::TempDir dir;
  // The assignment in front applies to this one command, and the final blank lets "start" or
  // "stop" be added.
  const std::string services =
      std::string("TAVRI_SERVICES_DIR=") + (dir / "svc") + " " + TAVRI_SOURCE_DIR + "/scripts/services.sh ";
  tavri::testing::Shell(services + "start >/dev/null 2>&1");
  std::map<std::string, std::string> env;
  {
    std::istringstream in(tavri::testing::ReadFile(dir / "svc/services.env"));
    for (std::string line; std::getline(in, line);) {
      // Splits at the first = only, so a value may contain more of them: A=b=c gives A the value
      // b=c.
      if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  // Indexing the map gives an empty string for a missing key, so this covers both cases and keeps
  // std::stoi below from throwing on empty text.
  ASSERT_FALSE(env["TAVRI_PG_PORT"].empty()) << "private services did not start";
  ConnSettings settings{"postgres", "127.0.0.1", std::stoi(env["TAVRI_PG_PORT"]), env["TAVRI_PG_USER"],
                        env["TAVRI_PG_PASSWORD"], env["TAVRI_PG_DB"]};
  CapturedLogger log("database");
  auto service = GetDatabaseService("postgres", settings, log.logger);
  ASSERT_TRUE(service.Ok());
  (*service)->Start();
  EXPECT_FALSE((*service)->StatusCheck());

  // The private cluster only: its postmaster and the backends it started.
  const pid_t postmaster = std::stoi(tavri::testing::ReadFile(env["TAVRI_SERVICES_TMP"] + "/pg/data/postmaster.pid"));
  // kill reaches just the postmaster, so pkill -P sends the same signal to its child processes,
  // the backends among them.
  auto signalCluster = [&](int sig) {
    kill(postmaster, sig);
    tavri::testing::Shell("pkill -" + std::to_string(sig) + " -P " + std::to_string(postmaster));
  };
  signalCluster(SIGSTOP);
  // Measured on the steady clock, which a change of the system time can't move.
  const auto begun = std::chrono::steady_clock::now();
  Error err = (*service)->StatusCheck();
  const auto took = std::chrono::steady_clock::now() - begun;
  // The second check has to end at its deadline too and must not hang behind the first.
  Error again = (*service)->StatusCheck();  // the first one's statement is still stuck
  // Wakes the cluster before the results are judged, since the recovery check and the stop command
  // below need it running.
  signalCluster(SIGCONT);
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Text();
  EXPECT_LT(took, 5s) << "a stalled server held the check";
  EXPECT_TRUE(Is(again, ErrDeadlineExceeded)) << again.Text();
  // Starts out as an error so that the loop runs at least once. It then allows 50 tries, 100 ms
  // apart, for the service to recover without a new Start.
  Error back = ErrDeadlineExceeded;
  for (int i = 0; i < 50 && back; ++i) {
    std::this_thread::sleep_for(100ms);
    back = (*service)->StatusCheck();
  }
  EXPECT_FALSE(back) << back.Text();
  (*service)->Stop();
  tavri::testing::Shell(services + "stop >/dev/null 2>&1");
}

TEST(DatabaseService, StartAndStopLines) {
  TAVRI_REQUIRE_SERVICES(svc);
  FreshDatabase db(svc);
  CapturedLogger log("database");
  auto service = GetDatabaseService("postgres", db.Settings(), log.logger);
  ASSERT_TRUE(service.Ok());
  (*service)->Stop();
  (*service)->Start();
  auto first = (*service)->Instance();
  ASSERT_TRUE(first.Ok());
  (*service)->Start();
  auto second = (*service)->Instance();
  ASSERT_TRUE(second.Ok());
  // The second Start must keep the existing handle, as replacing it would leave earlier holders
  // with a stale one.
  EXPECT_EQ(first->get(), second->get()) << "holders of the handle keep a working one";
  (*service)->Stop();
  (*service)->Stop();

  std::vector<std::string> infos;
  for (const auto& line : log.sink->Matching("[info] database - ")) {
    // Cuts the level and topic and skips the three characters of " - ", so "[info] database -
    // Connected" becomes "Connected".
    infos.push_back(line.substr(line.find(" - ") + 3));
  }
  // By call: Stop with nothing open logs two lines, Start one, the repeated Start two, Stop one,
  // and the repeated Stop two. A repeated call logs its "already" line and then the usual one.
  const std::vector<std::string> want = {
      "Connection disconnected already.\n", "Disconnected\n", "Connected\n",
      "Connection established already.\n",  "Connected\n",    "Disconnected\n",
      "Connection disconnected already.\n", "Disconnected\n"};
  EXPECT_EQ(infos, want);
  // A handle kept past Stop stays usable as an object and answers with an error.
  EXPECT_TRUE(Is((*first)->Exec("SELECT 1").Err(), ErrPoolClosed));
}

}  // namespace
}  // namespace tavri::toolkit::database
