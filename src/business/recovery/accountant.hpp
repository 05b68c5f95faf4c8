#pragma once
// The recovery service: writes the configuration (devices, groups, space
// settings) into one backup file and restores it, possibly on another
// console, matching devices by MAC against what is stored and what is seen
// on the network. It also runs the scheduled backups the space settings ask
// for, keeping the newest few.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "business/device/core.hpp"
#include "business/device/password.hpp"
#include "business/devicestate/manager.hpp"
#include "business/group/core.hpp"
#include "business/recovery/backup_file.hpp"
#include "business/space/core.hpp"
#include "framework/backup/manager.hpp"
#include "framework/event/event_sink.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/cron/mgr.hpp"
#include "toolkit/error.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::business::recovery {

inline const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");
inline const Error ErrCanceled = Error::Sentinel("context canceled");
inline const Error ErrRestoreLockNotHeld = Error::Sentinel("restore lock not held");

// The scheduler's job name.
inline constexpr char kJobName[] = "recovery";
// The name of a console backup inside the directory the console gives.
inline constexpr char kConsoleFile[] = "config.json";
// Inside the folder: where exports are written and uploads may be staged.
// Its entries never have a backup's name.
inline constexpr char kTempDir[] = ".tmp";

// How long a caller waits for a backup, and how it gives up early.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::stop_token stop;
};

// Who asked for a restore: restores through the REST API also announce
// their progress ("RESTORE_PROGRESS").
enum class RestoreOrigin { kConsole, kAPI };

using Progress = std::function<void(int percent)>;
using RestoreLock = std::unique_lock<std::mutex>;

struct AccountantDeps {
  std::shared_ptr<toolkit::Logger> log;     // topic logger "recovery"
  device::Core* devices = nullptr;          // required
  devicestate::Manager* states = nullptr;   // required: adoptions and forgets
  group::Core* groups = nullptr;            // required
  space::Core* space = nullptr;             // required (holds the AutoBak)
  framework::EventSink* events = nullptr;   // null: nothing announced
  toolkit::cron::Mgr* scheduler = nullptr;  // null: no scheduled backups
  // Seals clear passwords left by an older install before they are written
  // to a backup; null: stored values are written as they are.
  std::shared_ptr<const device::PasswordSealer> sealer;
};

struct AccountantOptions {
  std::string folder;  // `recovery.folder`
  std::chrono::milliseconds backup_deadline = std::chrono::seconds(10);
  const toolkit::Clock* clock = &toolkit::Clock::System();
};

class Accountant final : public framework::backup::Service {
 public:
  // Creates the folder (0755), reads the stored schedule, registers or
  // unregisters the job "recovery" and starts the schedule watcher.
  Accountant(AccountantDeps deps, AccountantOptions options);
  ~Accountant() override;
  Accountant(const Accountant&) = delete;
  Accountant& operator=(const Accountant&) = delete;

  // Writes a backup to `path` (0600, complete or not at all). Without a
  // deadline in `ctx` the default one applies. ErrDeadlineExceeded or
  // ErrCanceled when the caller stops waiting; the file is then not written.
  Error RunBackup(const Context& ctx, const std::string& path);

  // Waits for the one restore lock / takes it only when free (owns_lock()
  // false: a restore runs; the API answers 409).
  RestoreLock LockRestore();
  RestoreLock TryLockRestore();
  // Restores `path` while `held` holds the restore lock. The whole file is
  // decoded and checked before the first change; a refused file changes
  // nothing. `progress` (may be empty) gets 33, 66, 100 after each table.
  Error RunRestore(const RestoreLock& held, const std::string& path, const Progress& progress,
                   RestoreOrigin origin);
  // Announces the successful end of a restore.
  void PostRestore();

  // The file of `path` decoded and checked as a restore does first.
  Result<RestorePlan> CheckRestore(const std::string& path);
  // What a restore of `path` would do to the current system, changing and
  // sending nothing: {"devices": {"renamed": [{mac, from, to}], "readopted":
  // [mac], "marked": [mac], "forgotten": [mac]}, "groups": {"deleted": [{id,
  // name}], "created": [name]}, "settings": {"changed": bool, "space_name",
  // "recovery_settings"}}; a table missing from the file is null.
  Result<Json> DryRun(const std::string& path);

  // Deletes the oldest "<version>_<unix>.json" files of `dir` beyond `keep`.
  Error Cleanup(const std::string& dir, int keep);

  // A new, unique path in the folder's temporary area for an export; the
  // caller removes the file when done.
  Result<std::string> NewExportPath();
  const std::string& Folder() const { return opt_.folder; }

  // The console's calls (framework backup service).
  Error Backup(const framework::backup::BackupOption& option) override;
  Error Restore(const framework::backup::RestoreOption& option) override;
  Error PostRestore(const framework::backup::RestoreOption& option) override;

  // Stops the schedule watcher and waits for backups still writing.
  // Idempotent.
  void Stop();

 private:
  struct Pending;
  void configure(bool enabled, int max_amt, const std::string& cron_exp);
  void scheduledBackup(int max_amt);
  void watch();
  Error restoreFile(const std::string& path, const Progress& progress, RestoreOrigin origin);
  Result<RestorePlan> readPlan(const std::string& path);
  Error restoreDevices(const std::vector<device::Device>& devices);
  Error restoreGroups(const std::vector<BackupGroup>& groups);
  Error restoreSettings(const BackupSettings& settings);
  Result<std::string> lookup();
  void announce(const char* event, Json payload);
  void reapWorkers(bool all);

  AccountantDeps deps_;
  AccountantOptions opt_;
  std::mutex restore_mu_;

  std::mutex workers_mu_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers_;

  std::thread watcher_;
  std::atomic<bool> stopped_{false};
};

// True for names of the form "<digits>_<digits>.json".
bool IsBackupName(std::string_view name);

}  // namespace tavri::business::recovery
