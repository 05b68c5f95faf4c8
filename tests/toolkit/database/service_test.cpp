// The database service against the real server: connecting with retries,
// awkward passwords, the readiness check and the stop lines.
#include "toolkit/database/service.hpp"

#include <gtest/gtest.h>

#include <pqxx/nontransaction>
#include <thread>

#include "fresh_database.hpp"
#include "support/tempdir.hpp"
#include "toolkit/database/errors.hpp"
#include "toolkit/database/migrator.hpp"

namespace tavri::toolkit::database {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLogger;
using testing::FreshDatabase;

double ms(Duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

TEST(DatabaseService, ClosedPortGivesUpAfterSixAttempts) {
  CapturedLogger log("database");
  ConnSettings settings{"postgres", "127.0.0.1", testing::ClosedPort(),
                        "nobody",   "secret-pw", "none"};
  std::vector<Duration> waits;
  ServiceOptions options;
  options.sleeper = [&](Duration d) {
    waits.push_back(d);
    return true;
  };
  auto svc = GetDatabaseService("postgres", settings, log.logger, options);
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
    EXPECT_GE(ms(w), nominal * 0.5 - 0.001);
    EXPECT_LE(ms(w), nominal * 1.5 + 0.001);
    EXPECT_LE(w, 60s);
    nominal *= 1.5;
  }
  auto instance = (*svc)->Instance();
  EXPECT_TRUE(Is(instance.Err(), MissingConnInstance));
  EXPECT_FALSE((*svc)->Connected());
  EXPECT_EQ(log.sink->All().find("secret-pw"), std::string::npos);
}

TEST(DatabaseService, StartIsCutShortByStop) {
  CapturedLogger log("database");
  ConnSettings settings{"postgres", "127.0.0.1", testing::ClosedPort(), "nobody", "", "none"};
  auto svc = GetDatabaseService("postgres", settings, log.logger);
  ASSERT_TRUE(svc.Ok());
  std::thread starter([&] { (*svc)->Start(); });
  for (int i = 0; i < 1000 && log.sink->Matching("Connection attempt failed").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  (*svc)->Stop();
  starter.join();
  EXPECT_EQ(log.sink->Matching("Connection establishing failed.").size(), 1u);
  EXPECT_LT(log.sink->Matching("Connection attempt failed").size(), 6u);
}

TEST(DatabaseService, PasswordWithBlanksQuotesAndUrlCharacters) {
  TAVRI_REQUIRE_SERVICES(svc);
  const std::string role = testing::UniqueName("tavri_role");
  const std::string password = R"(p a'ss "w@rd:/x\y?z=1)";
  {
    pqxx::connection admin(testing::AdminConnInfo(svc, svc.pg_db));
    pqxx::nontransaction work(admin);
    work.exec("CREATE ROLE " + work.quote_name(role) + " LOGIN PASSWORD " + work.quote(password));
  }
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
  EXPECT_TRUE(Is((*service)->StatusCheck(), MissingConnInstance)) << "not started";

  (*service)->Start();
  EXPECT_FALSE((*service)->StatusCheck());

  // With its database gone the server turns every connection away.
  db.Drop();
  Error err = (*service)->StatusCheck();
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Text();
  EXPECT_EQ(err.Text(), "context deadline exceeded");
  (*service)->Stop();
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
  EXPECT_EQ(first->get(), second->get()) << "holders of the handle keep a working one";
  (*service)->Stop();
  (*service)->Stop();

  std::vector<std::string> infos;
  for (const auto& line : log.sink->Matching("[info] database - ")) {
    infos.push_back(line.substr(line.find(" - ") + 3));
  }
  const std::vector<std::string> want = {
      "Connection disconnected already.\n", "Disconnected\n", "Connected\n",
      "Connection established already.\n",  "Connected\n",    "Disconnected\n",
      "Connection disconnected already.\n", "Disconnected\n"};
  EXPECT_EQ(infos, want);
  EXPECT_TRUE(Is((*first)->Exec("SELECT 1").Err(), ErrPoolClosed));
}

}  // namespace
}  // namespace tavri::toolkit::database
