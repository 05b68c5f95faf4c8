// The backup manager between the console's calls and the recovery service:
// its answers without a service, the status a restore leaves, and the
// progress reporter that only rises.
#include "framework/backup/manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/capture.hpp"

namespace tavri::framework::backup {
namespace {

// Every status call, in order: "busy", "ready" or the percentage.
class RecordingStatus final : public RestoreStatus {
 public:
  void SetRestoreBusy() override { add("busy"); }
  void SetRestorePercentage(int p) override { add(std::to_string(p)); }
  void SetRestoreReady() override { add("ready"); }
  // Returns a copy made under the lock, so the caller can compare it while other threads may still
  // be adding calls.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void add(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A service without any real work: a test sets the errors and progress values before the call, and
// the seen fields and the counter tell afterwards what the manager passed on.
class ScriptedService final : public Service {
 public:
  std::vector<int> progress;  // what Restore reports
  Error restore_err;
  Error backup_err;
  BackupOption seen_backup;
  std::string seen_restore_dir;
  int post_restores = 0;
  // Runs inside Restore before any progress is reported, which lets a test look at the state in
  // the middle of a restore or hold it open.
  std::function<void()> during_restore;

  Error Backup(const BackupOption& o) override {
    seen_backup = o;
    return backup_err;
  }
  Error Restore(const RestoreOption& o) override {
    seen_restore_dir = o.dir;
    if (during_restore) during_restore();
    // The values go to the reporter unfiltered, even when Restore is about to fail, so whatever is
    // missing from the status calls was dropped on the manager's side.
    for (int p : progress) o.reporter->Update(p);
    return restore_err;
  }
  Error PostRestore(const RestoreOption&) override {
    ++post_restores;
    return {};
  }
};

class BackupManagerTest : public ::testing::Test {
 protected:
  Manager make() {
    // The clock is fixed at 42 seconds after the epoch so that the backup time can be compared
    // exactly. The log sink and the status are shared with the fixture, which reads them after the
    // calls.
    return Manager(testing::MemoryLogger("backup", sink_), status_,
                   [] { return std::chrono::system_clock::time_point(std::chrono::seconds(42)); });
  }
  std::shared_ptr<testing::MemorySink> sink_ = std::make_shared<testing::MemorySink>();
  std::shared_ptr<RecordingStatus> status_ = std::make_shared<RecordingStatus>();
};

TEST_F(BackupManagerTest, WithoutAServiceBothCallsSayNoBackupService) {
  Manager m = make();
  Error b = m.Backup("/tmp", false);
  Error r = m.Restore("/tmp");
  EXPECT_EQ(b.Text(), "no backup service");
  EXPECT_EQ(r.Text(), "no backup service");
  // The text alone is not enough: the error must also match ErrNoBackupService through Is, so
  // callers can recognise it without comparing strings.
  EXPECT_TRUE(Is(r, ErrNoBackupService));
  const std::string log = sink_->Text();
  EXPECT_NE(log.find("start to backup"), std::string::npos);
  EXPECT_NE(log.find("failed to create backup: no backup service"), std::string::npos);
  EXPECT_NE(log.find("start to restore"), std::string::npos);
  EXPECT_NE(log.find("failed to restore: no backup service"), std::string::npos);
  // A restore that is refused for want of a service must not touch the status; otherwise the
  // console would see a busy spell for nothing.
  EXPECT_TRUE(status_->Calls().empty());
}

TEST_F(BackupManagerTest, BackupPassesTheOptionWithTheCurrentTime) {
  Manager m = make();
  auto svc = std::make_shared<ScriptedService>();
  m.SetBackupService(svc);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the backup
  // succeeded.
  ASSERT_FALSE(m.Backup("/data/dump", true));
  EXPECT_EQ(svc->seen_backup.dir, "/data/dump");
  EXPECT_TRUE(svc->seen_backup.with_full_data);
  EXPECT_EQ(svc->seen_backup.time, std::chrono::system_clock::time_point(std::chrono::seconds(42)));
  EXPECT_NE(sink_->Text().find("backup exported successfully"), std::string::npos);

  svc->backup_err = Error::New("disk full");
  // The service's error comes back with its text unchanged, and the log adds its own prefix to the
  // same text.
  EXPECT_EQ(m.Backup("/data/dump", false).Text(), "disk full");
  EXPECT_NE(sink_->Text().find("failed to create backup: disk full"), std::string::npos);
}

TEST_F(BackupManagerTest, RestoreReportsRisingProgressThenReady) {
  Manager m = make();
  auto svc = std::make_shared<ScriptedService>();
  // Out of range, repeated and falling values are dropped.
  svc->progress = {33, -1, 33, 20, 66, 101, 100};
  m.SetBackupService(svc);
  ASSERT_FALSE(m.Restore("/data/in"));
  EXPECT_EQ(svc->seen_restore_dir, "/data/in");
  EXPECT_EQ(svc->post_restores, 1);
  // From the list above, 33, 66 and 100 get through: -1 and 101 are out of range, the second 33 is
  // a repeat and 20 falls back. The service reports 100 once, so the second 100 is the manager's
  // own, sent on success before "ready".
  EXPECT_EQ(status_->Calls(),
            (std::vector<std::string>{"busy", "33", "66", "100", "100", "ready"}));
  EXPECT_NE(sink_->Text().find("backup imported successfully"), std::string::npos);
}

TEST_F(BackupManagerTest, AFailedRestoreLeavesTheStatusReady) {
  Manager m = make();
  auto svc = std::make_shared<ScriptedService>();
  svc->progress = {33};
  svc->restore_err = Error::New("restoring table[groups]: boom");
  m.SetBackupService(svc);
  EXPECT_EQ(m.Restore("/data/in").Text(), "restoring table[groups]: boom");
  // The follow-up step belongs to a successful restore and is skipped here. The closing 100 is
  // missing for the same reason, yet "ready" must still come, or the status would stay busy after
  // the failure.
  EXPECT_EQ(svc->post_restores, 0);
  EXPECT_EQ(status_->Calls(), (std::vector<std::string>{"busy", "33", "ready"}));
  EXPECT_NE(sink_->Text().find("failed to restore: restoring table[groups]: boom"),
            std::string::npos);
}

TEST_F(BackupManagerTest, ConsoleRestoresRunOneAtATime) {
  Manager m = make();
  auto svc = std::make_shared<ScriptedService>();
  // The first counter holds the restores running at this moment, the second the highest number
  // seen. Both are atomic because three threads call the hook.
  std::atomic<int> inside{0}, most{0};
  svc->during_restore = [&] {
    const int now = ++inside;
    most = std::max(most.load(), now);
    // The pause keeps a restore open long enough for the other threads to arrive. Without it they
    // could finish one after another by chance and the test would pass with no locking at all.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --inside;
  };
  m.SetBackupService(svc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { EXPECT_FALSE(m.Restore("/d")); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
}

TEST_F(BackupManagerTest, StatusRecordShowsBusyWithPercentageThenReady) {
  // This test uses the real status manager through its adapter, so it covers the record the
  // console would see and not just the sequence of calls. The manager is declared before the
  // backup manager and so outlives it.
  StatusManager status(
      testing::MemoryLogger("status", sink_), "1.0.0", [](const std::string&) { return Error(); },
      [] { return false; });
  // Status is BUSY until SetReady is called. Without this call the BUSY seen during the restore
  // would prove nothing.
  status.SetReady();
  Manager m(testing::MemoryLogger("backup", sink_), std::make_shared<StatusAdapter>(status));
  auto svc = std::make_shared<ScriptedService>();
  nlohmann::ordered_json during;
  svc->during_restore = [&] { during = status.Status(); };
  m.SetBackupService(svc);
  ASSERT_FALSE(m.Restore("/d"));
  EXPECT_EQ(during["controllerStatus"], "BUSY");
  // The percentage is already present, at 0, before the service has reported any progress.
  EXPECT_EQ(during["restorePercentage"], 0);
  const auto after = status.Status();
  EXPECT_EQ(after["controllerStatus"], "READY");
  EXPECT_FALSE(after.contains("restorePercentage"));
}

}  // namespace
}  // namespace tavri::framework::backup
