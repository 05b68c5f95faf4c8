// Units of work: commit, rollback, faults, and announcements held until the
// commit.
#include "toolkit/database/tx.hpp"

#include <gtest/gtest.h>

#include "fresh_database.hpp"
#include "toolkit/database/db.hpp"
#include "toolkit/database/errors.hpp"

namespace tavri::toolkit::database {
namespace {

using testing::CapturedLogger;
using testing::FreshDatabase;

// Written the way a repository is: against the executor, so it works on the
// shared handle and inside a transaction alike.
struct NoteRepo {
  // A reference, so the repo must not outlive the executor it was built on.
  Executor& db;
  std::vector<std::string>* announced;

  Error Add(const std::string& text) {
    auto res = db.Create("INSERT INTO notes (text) VALUES ($1)", MakeParams(text));
    if (!res) return Errorf("adding note: {}", res.Err());
    // Reached only when the insert succeeded, so a failed Add announces nothing. The hook copies
    // the text but keeps a pointer to the repo, which is why the tests declare the repo outside
    // the unit: it must still exist when the commit runs the hook.
    db.AfterCommit([this, text] { announced->push_back("NOTE_ADDED " + text); });
    return Error();
  }
};

class TxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto svc = tavri::testing::LoadServices(&why_);
    // A skip in SetUp also keeps the test body from running, so a machine without the services
    // reports skips rather than failures.
    if (!svc) GTEST_SKIP() << "services not running (start scripts/services.sh): " << why_;
    fresh_ = std::make_unique<FreshDatabase>(*svc);
    db_ = std::make_shared<DB>(
        Pool::New(fresh_->Settings().ConnectionString(), PoolOptions{}, dblog_.logger),
        dblog_.logger);
    ASSERT_TRUE(db_->Exec("CREATE TABLE notes (text text PRIMARY KEY)").Ok());
  }

  // Counts through the fresh database's own query path and not through the transaction, so rows
  // that are not yet committed do not show.
  std::string countOutside() { return fresh_->Query("SELECT count(*) FROM notes")[0][0]; }

  std::shared_ptr<Transaction> begin() {
    auto tx = db_->Begin();
    // The ASSERT macros return without a value, which a function with a result cannot do, hence
    // EXPECT here.
    EXPECT_TRUE(tx.Ok()) << tx.Err().Text();
    return tx.Ok() ? *tx : nullptr;
  }

  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& line : log_.sink->Lines()) {
      // Takes the level from between the first brackets and the text from after " - " up to the
      // newline: "[debug] groups - COMMIT TRANSACTION" becomes "debug COMMIT TRANSACTION".
      auto level = line.substr(line.find('[') + 1, line.find(']') - line.find('[') - 1);
      out.push_back(level + " " +
                    line.substr(line.find(" - ") + 3, line.find('\n') - line.find(" - ") - 3));
    }
    return out;
  }

  std::string why_;
  std::unique_ptr<FreshDatabase> fresh_;
  CapturedLogger dblog_{"database"};
  // The transaction's begin and end lines are logged at debug level, so this logger must let that
  // level through.
  CapturedLogger log_{"groups", Level::Debug};
  // Members are destroyed in reverse order, so this handle is released before the loggers and the
  // database declared above it.
  std::shared_ptr<DB> db_;
  std::vector<std::string> announced_;
};

TEST_F(TxTest, CommitMakesBothRowsVisibleOnlyAfterwards) {
  auto tx = begin();
  NoteRepo repo{*tx, &announced_};
  std::string seen_inside;
  std::string seen_outside;
  Error err = Execute(*tx, log_.logger, [&] {
    // An Error tests true when it holds a failure, so this leaves the unit at the first failed
    // insert.
    if (Error e = repo.Add("one")) return e;
    if (Error e = repo.Add("two")) return e;
    seen_inside = (*tx->First("SELECT count(*)::text FROM notes"))[0].as<std::string>();
    // Taken while the unit is still open: the outside count must be 0 here although the inside
    // count is already 2.
    seen_outside = countOutside();
    EXPECT_TRUE(announced_.empty()) << "announced before the commit";
    return Error();
  });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(seen_inside, "2") << "the unit sees its own writes";
  EXPECT_EQ(seen_outside, "0");
  EXPECT_EQ(countOutside(), "2");
  EXPECT_EQ(announced_, (std::vector<std::string>{"NOTE_ADDED one", "NOTE_ADDED two"}));
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"debug BEGIN TRANSACTION", "debug COMMIT TRANSACTION"}));
  EXPECT_TRUE(Is(tx->Exec("SELECT 1").Err(), ErrTxDone)) << "a handle serves one unit";
}

TEST_F(TxTest, UnitErrorRollsBackBothRowsAndComesBackUnchanged) {
  auto tx = begin();
  NoteRepo repo{*tx, &announced_};
  // Is compares identity and not text, so the test needs this very object to come back from
  // Execute.
  const Error stop = Error::New("second thoughts");
  Error err = Execute(*tx, log_.logger, [&] {
    EXPECT_FALSE(repo.Add("one"));
    EXPECT_FALSE(repo.Add("two"));
    return stop;
  });
  EXPECT_TRUE(Is(err, stop));
  EXPECT_EQ(err.Text(), "second thoughts");
  EXPECT_EQ(countOutside(), "0");
  EXPECT_TRUE(announced_.empty());
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"debug BEGIN TRANSACTION", "debug ROLLBACK TRANSACTION"}));
}

TEST_F(TxTest, FaultIsCaughtLoggedWithItsStackAndRolledBack) {
  auto tx = begin();
  NoteRepo repo{*tx, &announced_};
  // The return type has to be spelled out: the body ends in a throw, so it would otherwise be
  // deduced as void.
  Error err = Execute(*tx, log_.logger, [&]() -> Error {
    EXPECT_FALSE(repo.Add("one"));
    throw std::runtime_error("boom");
  });
  EXPECT_TRUE(Is(err, ErrUnitFault)) << err.Text();
  EXPECT_EQ(countOutside(), "0");
  EXPECT_TRUE(announced_.empty());

  const auto panics = log_.sink->Matching("PANIC[");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_NE(panics[0].find("[error] groups - PANIC[boom] TRACE["), std::string::npos);
  EXPECT_NE(panics[0].find("Execute"), std::string::npos) << "the trace names its frames:\n"
                                                          << panics[0];
  EXPECT_NE(panics[0].find("]\n\n"), std::string::npos);
  const auto rollbacks = log_.sink->Matching("[debug] groups - ROLLBACK TRANSACTION");
  EXPECT_EQ(rollbacks.size(), 1u);
}

TEST_F(TxTest, NonStandardFaultIsCaughtToo) {
  auto tx = begin();
  // An int has no what() text, so the log line carries a fixed description in its place.
  Error err = Execute(*tx, log_.logger, []() -> Error { throw 42; });
  EXPECT_TRUE(Is(err, ErrUnitFault));
  EXPECT_EQ(log_.sink->Matching("PANIC[non-standard exception] TRACE[").size(), 1u);
}

TEST_F(TxTest, IgnoredStatementErrorFailsTheCommit) {
  ASSERT_TRUE(db_->Exec("INSERT INTO notes VALUES ('taken')").Ok());
  auto tx = begin();
  NoteRepo repo{*tx, &announced_};
  Error err = Execute(*tx, log_.logger, [&] {
    EXPECT_FALSE(repo.Add("fresh"));
    // The violation puts the PostgreSQL transaction in its aborted state. The unit still reports
    // success, so the failure has to surface at the commit.
    EXPECT_TRUE(repo.Add("taken"));  // unique violation, ignored by a careless unit
    return Error();
  });
  EXPECT_TRUE(err) << "the server aborted the transaction; success would be a lie";
  // 25P02 is PostgreSQL's code for a statement in a failed transaction. The rollback takes "fresh"
  // with it, which leaves the one row inserted beforehand.
  EXPECT_EQ(SqlState(err), "25P02") << err.Text();
  EXPECT_EQ(countOutside(), "1");
  EXPECT_TRUE(announced_.empty());
}

TEST_F(TxTest, RecoveringToASavepointStillCommits) {
  ASSERT_TRUE(db_->Exec("INSERT INTO notes VALUES ('taken')").Ok());
  auto tx = begin();
  NoteRepo repo{*tx, &announced_};
  Error err = Execute(*tx, log_.logger, [&] {
    EXPECT_FALSE(repo.Add("fresh"));
    // The savepoint has to come before the insert that fails. Rolling back to it clears the
    // aborted state and keeps "fresh", so the final count is 2: "taken" from before and "fresh"
    // from the unit.
    EXPECT_TRUE(tx->Exec("SAVEPOINT before_taken").Ok());
    EXPECT_TRUE(Is(repo.Add("taken"), ErrUniqueViolation));
    EXPECT_TRUE(tx->Exec("ROLLBACK TO SAVEPOINT before_taken").Ok());
    return Error();
  });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(countOutside(), "2");
  EXPECT_EQ(announced_, std::vector<std::string>{"NOTE_ADDED fresh"});
}

TEST_F(TxTest, TxWrapperUsesItsOwnLogger) {
  auto tx = begin();
  Tx wrapped(tx, log_.logger);
  NoteRepo repo{wrapped, &announced_};
  Error err = wrapped.Execute([&] { return repo.Add("via wrapper"); });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(countOutside(), "1");
  EXPECT_EQ(announced_, std::vector<std::string>{"NOTE_ADDED via wrapper"});
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"debug BEGIN TRANSACTION", "debug COMMIT TRANSACTION"}));
  // The statement's own line still goes to the database logger; the wrapper's logger receives the
  // begin and commit lines.
  EXPECT_EQ(dblog_.sink->Matching("[debug] database - Rows affected: 1").size(), 1u);
}

TEST_F(TxTest, SharedHandleAnnouncesAtOnce) {
  // With no transaction open there is no commit to wait for, so the hook has already run when Add
  // returns.
  NoteRepo repo{*db_, &announced_};
  EXPECT_FALSE(repo.Add("direct"));
  EXPECT_EQ(announced_, std::vector<std::string>{"NOTE_ADDED direct"});
}

}  // namespace
}  // namespace tavri::toolkit::database
