// The pooled handle: dead connections are replaced, waits are bounded,
// parameters are bound and server errors keep their SQL state.
#include "toolkit/database/pool.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fresh_database.hpp"
#include "toolkit/database/db.hpp"
#include "toolkit/database/errors.hpp"
#include "toolkit/database/transaction.hpp"

namespace tavri::toolkit::database {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLogger;
using testing::FreshDatabase;

// Each test gets its own database and builds the pools it needs with handle(). FreshDatabase
// queries run outside those pools, so the tests can watch and end pooled sessions without taking a
// connection from them.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto svc = tavri::testing::LoadServices(&why_);
    if (!svc) GTEST_SKIP() << "services not running (start scripts/services.sh): " << why_;
    db_ = std::make_unique<FreshDatabase>(*svc);
  }

  // Every call makes a separate pool. The options are the number of connections and the longest
  // wait for a free one.
  std::shared_ptr<DB> handle(PoolOptions options) {
    return std::make_shared<DB>(Pool::New(db_->Settings().ConnectionString(), options, log_.logger),
                                log_.logger);
  }

  // The pid names the server session, so two equal pids mean the same connection was used. Taking
  // an Executor lets it ask through the handle or through an open transaction.
  std::string backendPid(Executor& ex) {
    auto row = ex.First("SELECT pg_backend_pid()::text");
    EXPECT_TRUE(row.Ok()) << row.Err().Text();
    return row.Ok() ? (*row)[0].as<std::string>() : "";
  }

  // Ends the session and waits until the server has let it go.
  void terminate(const std::string& pid) {
    db_->Query("SELECT pg_terminate_backend($1::int)", {pid});
    // pg_terminate_backend only sends a signal, so the session may still be listed for a moment.
    // 500 tries with 10 ms between them allow about 5 s.
    for (int i = 0; i < 500; ++i) {
      if (db_->Query("SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int", {pid})[0][0] == "0")
        return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "backend " << pid << " still there";
  }

  std::string why_;
  std::unique_ptr<FreshDatabase> db_;
  CapturedLogger log_{"database"};
};

TEST_F(PoolTest, KilledIdleConnectionIsReplacedNotReused) {
  // With room for one connection, the dead one has to give up its place before another can be
  // opened.
  auto db = handle(PoolOptions{1, 5s});
  const std::string first = backendPid(*db);
  ASSERT_FALSE(first.empty());
  terminate(first);

  const std::string second = backendPid(*db);
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_EQ(db->GetPool().OpenCount(), 1u);
}

TEST_F(PoolTest, ConnectionKilledInsideATransactionIsDropped) {
  auto db = handle(PoolOptions{1, 5s});
  auto tx = db->Begin();
  ASSERT_TRUE(tx.Ok()) << tx.Err().Text();
  const std::string first = backendPid(**tx);
  terminate(first);

  // Inside a transaction the connection can't be replaced quietly, since the work done so far went
  // with the session. The caller has to see the error.
  auto res = (*tx)->Exec("SELECT 1");
  ASSERT_FALSE(res.Ok());
  EXPECT_TRUE(Is(res.Err(), ErrBrokenConnection)) << res.Err().Text();
  (*tx)->Rollback();

  const std::string second = backendPid(*db);
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);
  // The broken connection must not be counted any more, or this pool of one would stay full.
  EXPECT_EQ(db->GetPool().OpenCount(), 1u);
}

TEST_F(PoolTest, AcquireWaitsABoundedTime) {
  auto db = handle(PoolOptions{1, 50ms});
  auto tx = db->Begin();
  ASSERT_TRUE(tx.Ok());
  // The transaction holds the only connection, so this call waits out its 50 ms and fails.
  auto res = db->Exec("SELECT 1");
  EXPECT_TRUE(Is(res.Err(), ErrPoolTimeout)) << res.Err().Text();

  // A waiter gets the connection as soon as it comes back.
  auto waiting = handle(PoolOptions{1, 10s});
  auto held = waiting->Begin();
  ASSERT_TRUE(held.Ok());
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    (*held)->Rollback();
  });
  // Blocks until the other thread rolls back after about 20 ms, far inside the limit of 10 s.
  EXPECT_TRUE(waiting->Exec("SELECT 1").Ok());
  releaser.join();
  (*tx)->Rollback();
  // A timed out wait must not cost the pool its connection.
  EXPECT_TRUE(db->Exec("SELECT 1").Ok());
}

TEST_F(PoolTest, ParametersAreBoundAndErrorsKeepTheirState) {
  auto db = handle(PoolOptions{2, 5s});
  ASSERT_TRUE(
      db->Exec("CREATE TABLE t (id int PRIMARY KEY, name text, data bytea, tags text[])").Ok());
  // Pasted into the statement, this would end the literal and drop the table. Bound as $2 it is
  // stored as plain text.
  const std::string nasty = "x'); DROP TABLE t; --";
  // A zero byte would cut a C string short and 0xfe is never valid in UTF-8, so only true binary
  // binding returns 0001fe.
  const std::uint8_t bytes[] = {0, 1, 0xfe};
  auto created = db->Create(
      "INSERT INTO t (id, name, data, tags) VALUES ($1, $2, $3, $4), ($5, $6, NULL, NULL)",
      Params{"1", nasty, Bytea(bytes), TextArray({"a", "b c"}), "2", std::nullopt});
  ASSERT_TRUE(created.Ok()) << created.Err().Text();
  EXPECT_EQ(*created, 2);

  auto row =
      db->First("SELECT name, encode(data, 'hex'), array_length(tags, 1) FROM t WHERE id = $1",
                MakeParams(1));
  ASSERT_TRUE(row.Ok());
  EXPECT_EQ((*row)[0].as<std::string>(), nasty);
  EXPECT_EQ((*row)[1].as<std::string>(), "0001fe");
  EXPECT_EQ((*row)[2].as<int>(), 2);
  EXPECT_TRUE(db->First("SELECT name FROM t WHERE id = 2")->at(0).is_null());

  auto missing = db->First("SELECT 1 FROM t WHERE id = $1", MakeParams(99));
  // First treats no row as an error, while Find returns an empty result.
  EXPECT_TRUE(Is(missing.Err(), ResourceNotFound));
  auto none = db->Find("SELECT 1 FROM t WHERE id = $1", MakeParams(99));
  ASSERT_TRUE(none.Ok());
  EXPECT_TRUE(none->empty());

  auto dup = db->Create("INSERT INTO t (id) VALUES ($1)", MakeParams(1));
  ASSERT_FALSE(dup.Ok());
  EXPECT_TRUE(Is(dup.Err(), ErrUniqueViolation));
  EXPECT_EQ(SqlState(dup.Err()), "23505");
  // The constraint name has to be found through the added context as well, so callers may wrap
  // errors freely.
  EXPECT_EQ(ConstraintName(Errorf("creating: {}", dup.Err())), "t_pkey");
  EXPECT_EQ(dup.Err().Text().find("DETAIL"), std::string::npos) << "row values stay out of errors";

  auto bad = db->Exec("SELECT * FROM absent");
  EXPECT_EQ(SqlState(bad.Err()), "42P01");
  EXPECT_EQ(bad.Err().Text(), R"(ERROR: relation "absent" does not exist (SQLSTATE 42P01))");

  auto updated = db->Update("UPDATE t SET name = $1", MakeParams("n"));
  ASSERT_TRUE(updated.Ok());
  EXPECT_EQ(*updated, 2);
  // The two lines come from the Create that inserted two rows and from this Update.
  EXPECT_EQ(log_.sink->Matching("[debug] database - Rows affected: 2\n").size(), 2u);
  const auto traces = log_.sink->Matching("[trace] database - UPDATE t SET name = $1\n2\n");
  EXPECT_EQ(traces.size(), 1u);
  EXPECT_EQ(log_.sink->All().find(nasty), std::string::npos) << "parameters are not logged";
}

}  // namespace
}  // namespace tavri::toolkit::database
