/*
 * Gathers the stored devices, groups and space settings into one JSON backup, and applies such a
 * file back to the running system. For a backup, a worker thread runs lookup, stages the text with
 * writeTemp and renames it into place, while RunBackup waits for it with a deadline. A restore
 * first turns the whole file into a plan, then applies devices, groups and settings in that order
 * under the one restore mutex. A watcher thread follows the schedule held by the space core and
 * reconfigures the cron job, which makes a backup and then prunes old ones. Stop ends the watcher
 * first and then joins the workers, since both use this object.
 */
#include "business/recovery/accountant.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "business/device/radar.hpp"
#include "toolkit/fault.hpp"
#include "toolkit/quote.hpp"
#include "toolkit/uuid.hpp"

namespace tavri::business::recovery {
namespace fs = std::filesystem;
namespace {

// Takes the errno value as an argument, so it is read before a cleanup call such as unlink can
// overwrite it.
Error sysError(int err) {
  return Error::New(std::strerror(err));
}

// Writes `data` to a new file in `temp_dir` (0600). The caller renames it.
Result<std::string> writeTemp(const std::string& temp_dir, const std::string& data) {
  // The leading dot and the missing ".json" ending make IsBackupName refuse this name, so Cleanup
  // does not count a staged file as a backup.
  const std::string temp = (fs::path(temp_dir) / (".backup-" + toolkit::NewUUID())).string();
  // O_EXCL makes the call fail if the name exists instead of writing into another file. Mode 0600
  // matters because the data holds device logins, and rename keeps it for the final file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("create config: {}", sysError(errno));
  Error failed;
  // write may take fewer bytes than offered, so each pass goes on from done. With 10000 bytes and
  // a first write of 4096, the next call starts at offset 4096 with 5904 left.
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // An interrupted call wrote nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      failed = Errorf("encoding config: {}", sysError(errno));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The content is flushed before the worker renames the file, so that after a crash the final
  // name does not stand for data that never reached the disk. Skipped after a failed write, which
  // keeps the first error.
  if (!failed && ::fsync(fd) != 0) failed = Errorf("encoding config: {}", sysError(errno));
  // The descriptor is closed on the failure path too; an error here counts only when nothing
  // failed earlier.
  if (::close(fd) != 0 && !failed) failed = Errorf("closing config: {}", sysError(errno));
  if (failed) {
    ::unlink(temp.c_str());
    return failed;
  }
  return temp;
}

// The empty check is needed because all_of is true for an empty range; without it IsBackupName
// would accept "_.json".
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The name is split at its first underscore, so a second one falls into the right half and fails
// the digit test: "3_1714550400.json" passes, "3_1_2.json" does not. The version number is not
// compared with the current one, so files of other versions count as backups too.
bool IsBackupName(std::string_view name) {
  constexpr std::string_view kExt = ".json";
  if (name.size() <= kExt.size() || name.substr(name.size() - kExt.size()) != kExt) return false;
  name.remove_suffix(kExt.size());
  const auto underscore = name.find('_');
  if (underscore == std::string_view::npos) return false;
  return allDigits(name.substr(0, underscore)) && allDigits(name.substr(underscore + 1));
}

// One backup in flight: the caller and its worker meet here. The worker
// renames its file into place only while the caller still waits, so a
// caller that gave up never leaves a file behind.
struct Accountant::Pending {
  // Guards done, abandoned and err. The worker also holds it from its look at abandoned through
  // the rename, which makes the two one step for the caller.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  Error err;
};

// A folder that cannot be created or settings that cannot be read are logged, and construction
// goes on.
Accountant::Accountant(AccountantDeps deps, AccountantOptions options)
    : deps_(std::move(deps)), opt_(std::move(options)) {
  std::error_code ec;
  fs::create_directories(opt_.folder, ec);
  if (!ec) {
    // Set separately because create_directories applies the umask and leaves the mode of an
    // existing folder as it was.
    fs::permissions(opt_.folder, fs::perms(0755), ec);
  }
  if (ec) {
    deps_.log->Error("creating config backup dir: {}", Quote(ec.message()));
  }

  auto settings = deps_.space->Find();
  if (!settings) {
    deps_.log->Error("loading auto recovery settings from db: {}", Quote(settings.Err().Text()));
  } else {
    const auto& r = settings->recovery_settings;
    configure(r.Enabled, r.MaxAmt, r.CronExpression);
  }
  // Started last: configure is called by this constructor and by the watcher, and this order keeps
  // the two calls from overlapping.
  watcher_ = std::thread([this] { watch(); });
}

Accountant::~Accountant() {
  Stop();
}

// The exchange lets the first call through; a later one returns at once, even while the first is
// still joining. The schedule is stopped before the join because the watcher may be blocked in
// WaitChange.
void Accountant::Stop() {
  if (stopped_.exchange(true)) return;
  deps_.space->Schedule()->Stop();
  if (watcher_.joinable()) watcher_.join();
  reapWorkers(true);
}

// Every change the space core hands over is applied: WaitChange returns at
// once for a change made while the previous one was being applied.
void Accountant::watch() {
  std::uint64_t applied = 0;
  for (;;) {
    std::optional<space::BackupSchedule> next;
    const bool ok = toolkit::Guard(deps_.log, "backup schedule watcher", [&] {
      next = deps_.space->Schedule()->WaitChange(applied);
      if (!next) return;
      // Recorded before configure runs, so a change whose configuration throws is not handed over
      // again in an endless loop.
      applied = next->Change;
      configure(next->AutoEnabled, next->MaxAmt, next->AutoCronExp);
    });
    // After a normal pass, an empty next means the schedule has ended. After a failed pass next
    // may be empty because of the failure, so stopped_ decides instead.
    if (ok && !next) return;
    if (!ok && stopped_) return;
  }
}

// Both branches work on the one name kJobName. A changed schedule is registered without
// unregistering first, so this relies on Register accepting a name it already holds. Failures are
// logged and not returned, as neither caller could act on them.
void Accountant::configure(bool enabled, int max_amt, const std::string& cron_exp) {
  if (!deps_.scheduler) return;
  if (!enabled) {
    deps_.scheduler->Unregister(kJobName);
    deps_.log->Info("unregistered backup cronjob: {}", kJobName);
    return;
  }
  // The number to keep is the one of this registration.
  Error err = deps_.scheduler->Register(kJobName, cron_exp, [this, max_amt] {
    toolkit::Guard(deps_.log, "scheduled backup", [&] { scheduledBackup(max_amt); });
  });
  if (err) {
    deps_.log->Error("registering backup cronjob: {}", Quote(err.Text()));
    return;
  }
  deps_.log->Info("registered backup cronjob: {}", cron_exp);
}

void Accountant::scheduledBackup(int max_amt) {
  deps_.log->Info("scheduled backup started");
  // Whole seconds keep the name in the digits_digits form that Cleanup looks for. Two runs within
  // one second would share a path, and the later rename would replace the earlier file.
  const auto unix =
      std::chrono::duration_cast<std::chrono::seconds>(opt_.clock->Now().time_since_epoch())
          .count();
  const std::string path =
      (fs::path(opt_.folder) / fmt::format("{}_{}.json", kBackupVersion, unix)).string();
  // The empty context has no deadline and no stop request, so opt_.backup_deadline limits the
  // wait.
  if (Error err = RunBackup({}, path)) {
    deps_.log->Error("scheduled backup: {}", Quote(err.Text()));
  }
  // Runs after a failed backup as well. A backup just written counts towards max_amt.
  if (Error err = Cleanup(opt_.folder, max_amt)) {
    deps_.log->Error("scheduled cleanup: {}", Quote(err.Text()));
  }
}

// Collects the backup names, sorts them by modification time and deletes from the old end. With 7
// backups and keep 5, remove is 2 and entries 0 and 1 go. A keep of zero or less deletes every
// backup in the directory.
Error Accountant::Cleanup(const std::string& dir, int keep) {
  struct Entry {
    std::string name;
    fs::file_time_type modified;
  };
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Only backups count: uploads under other names and the temporary
    // area are not the schedule's to delete.
    std::string name = it->path().filename().string();
    if (IsBackupName(name)) names.push_back(std::move(name));
  }
  // A listing that broke off is reported before anything is deleted, since a partial list could
  // make newer files look like the oldest.
  if (ec) return Errorf("reading bak dir: {}", Error::New(ec.message()));
  if (keep < 0) keep = 0;
  // Besides saving work, this keeps the unsigned subtraction below from wrapping, as 3 names with
  // a keep of 5 would.
  if (names.size() <= static_cast<std::size_t>(keep)) return {};

  std::vector<Entry> entries;
  for (auto& name : names) {
    auto modified = fs::last_write_time(fs::path(dir) / name, ec);
    if (ec) return Errorf("reading entry info: {}", Quote(ec.message()));
    entries.push_back({std::move(name), modified});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Files with equal times are ordered by name, so the choice of what to delete does not depend
    // on the listing order.
    return a.modified != b.modified ? a.modified < b.modified : a.name < b.name;
  });
  const std::size_t remove = entries.size() - static_cast<std::size_t>(keep);
  for (std::size_t i = 0; i < remove; ++i) {
    deps_.log->Info("removing file[{}]", entries[i].name);
    fs::remove(fs::path(dir) / entries[i].name, ec);
    // A file that cannot be removed is logged and the loop goes on; the function still returns
    // success.
    if (ec) deps_.log->Error("removing file: {}", Quote(ec.message()));
  }
  return {};
}

Result<std::string> Accountant::NewExportPath() {
  const fs::path temp = fs::path(opt_.folder) / kTempDir;
  std::error_code ec;
  fs::create_directories(temp, ec);
  // Owner-only, because exports hold device logins. A failure here fails the call, so no path is
  // handed out in a directory with the wrong mode.
  if (!ec) fs::permissions(temp, fs::perms(0700), ec);
  if (ec) return Errorf("creating export dir: {}", Error::New(ec.message()));
  return (temp / fmt::format("export-{}.json", toolkit::NewUUID())).string();
}

// Builds the text of a backup from the three stores. The first table that cannot be read ends the
// work, so a file is written with all three tables or not at all.
Result<std::string> Accountant::lookup() {
  Json records = Json::object();
  auto fail = [&](const char* table, const Error& cause) {
    Error err = Errorf("backing up table[{}]: {}", table, cause);
    deps_.log->Error("{}", err);
    return err;
  };

  auto devices = deps_.devices->FindAll();
  if (!devices) return fail(kDevicesTable, devices.Err());
  Json list = Json::array();
  for (auto& d : *devices) {
    // A clear password of an older install leaves only in protected form.
    if (deps_.sealer && !d.Password.empty() && !device::PasswordSealer::IsSealed(d.Password)) {
      // The sealed text goes into the backup; nothing is written back to the device store here. A
      // password that cannot be sealed fails the backup rather than being written in clear.
      auto sealed = deps_.sealer->Seal(d.Password);
      if (!sealed) return fail(kDevicesTable, sealed.Err());
      d.Password = std::move(*sealed);
    }
    list.push_back(DeviceToJson(d));
  }
  records[kDevicesTable] = std::move(list);

  auto groups = deps_.groups->Query();
  if (!groups) return fail(kGroupsTable, groups.Err());
  Json glist = Json::array();
  for (const auto& g : *groups) glist.push_back(group::ToJson(g));
  records[kGroupsTable] = std::move(glist);

  auto settings = deps_.space->Find();
  if (!settings) return fail(kSettingsTable, settings.Err());
  records[kSettingsTable] = space::ToAPI(*settings);
  return EncodeBackup(records);
}

// Moves the workers to be joined into a local list under the lock and joins them after releasing
// it, so a slow join does not block RunBackup from adding a worker. Without all, it takes just the
// workers whose done flag is set, and those joins are short.
void Accountant::reapWorkers(bool all) {
  std::list<Worker> finished;
  {
    std::lock_guard lock(workers_mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->done->load()) {
        // it++ steps to the next node before splice moves this one; stepping afterwards would walk
        // on in the other list.
        finished.splice(finished.end(), workers_, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : finished) w.thread.join();
}

// The work runs on its own thread so that the caller can leave at its deadline while a slow read
// or write goes on. A worker left behind stays in workers_ until a later backup or Stop joins it.
Error Accountant::RunBackup(const Context& ctx, const std::string& path) {
  // Fixed before reapWorkers, so time spent there counts against it. A deadline given in ctx has
  // to be on the same monotonic clock as opt_.clock.
  const auto deadline = ctx.deadline.value_or(opt_.clock->Monotonic() + opt_.backup_deadline);
  deps_.log->Info("backup started");
  reapWorkers(false);

  auto pending = std::make_shared<Pending>();
  fs::path target(path);
  fs::path temp_dir = target.parent_path();
  // A bare file name has no parent path; the current directory is also where the rename will put
  // the file.
  if (temp_dir.empty()) temp_dir = ".";
  std::error_code ec;
  // Backups of the folder are staged in its temporary area, so a file
  // being written never shows in a listing under a backup's name.
  if (fs::equivalent(temp_dir, opt_.folder, ec)) {
    temp_dir /= kTempDir;
    // A failure to create the directory is not returned from here; it shows when writeTemp cannot
    // open its file there.
    fs::create_directories(temp_dir, ec);
    if (!ec) fs::permissions(temp_dir, fs::perms(0700), ec);
  }

  auto done = std::make_shared<std::atomic<bool>>(false);
  // Everything but this is captured by value or shared pointer, because RunBackup may return
  // before the thread ends. The object itself stays alive because the destructor's Stop joins the
  // workers.
  std::thread worker([this, pending, done, path, temp = temp_dir.string()] {
    Error err;
    const bool ran = toolkit::Guard(deps_.log, "backup", [&] {
      auto text = lookup();
      if (!text) {
        err = text.Err();
        return;
      }
      auto written = writeTemp(temp, *text);
      if (!written) {
        err = Errorf("writing recovery backup file: {}", written.Err());
        return;
      }
      std::lock_guard lock(pending->mu);
      if (pending->abandoned) {
        ::unlink(written->c_str());
        return;
      }
      // rename replaces an existing file in one step, so a reader of path sees the old content or
      // the new, not a mix.
      if (::rename(written->c_str(), path.c_str()) != 0) {
        err = Errorf("writing recovery backup file: {}",
                     Errorf("create config: {}", sysError(errno)));
        ::unlink(written->c_str());
      }
    });
    // A body cut short by an exception has set no error of its own; without this line the caller
    // would be told the backup succeeded.
    if (!ran && !err) err = Error::New("backup task failed");
    {
      std::lock_guard lock(pending->mu);
      pending->err = err;
      pending->done = true;
    }
    pending->cv.notify_all();
    // Set after the last use of the shared state, so a reaper that sees it joins a thread that has
    // nothing left to do but return.
    done->store(true);
  });
  {
    std::lock_guard lock(workers_mu_);
    // A worker is listed even if it has already finished, because destroying a std::thread that
    // was not joined ends the program.
    workers_.push_back({std::move(worker), done});
  }

  // Registered before the lock is taken: a stop already requested runs the
  // callback here, at once.
  std::stop_callback wake(ctx.stop, [&] {
    std::lock_guard l(pending->mu);
    pending->cv.notify_all();
  });
  // Declared after wake, so it is released first on return. The destructor of wake waits for a
  // callback that is running, and that callback needs this mutex; the other order could deadlock.
  std::unique_lock lock(pending->mu);
  // The deadline is on the injected monotonic clock; the wait re-reads it.
  while (!pending->done && !ctx.stop.stop_requested()) {
    const auto now = opt_.clock->Monotonic();
    if (now >= deadline) break;
    // Waits at most 50 ms at a time, because wait_for measures real time while the injected clock
    // may advance differently. With 10 s left it sleeps 50 ms, with 20 ms left it sleeps 20 ms.
    const auto left = std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                    std::chrono::milliseconds(50));
    pending->cv.wait_for(lock, left);
  }
  // done is looked at before the stop request, so a backup that finished just as the caller was
  // giving up still reports its own result.
  if (!pending->done) {
    pending->abandoned = true;
    return ctx.stop.stop_requested() ? ErrCanceled : ErrDeadlineExceeded;
  }
  if (pending->err) return pending->err;
  deps_.log->Info("backup completed, created file[{}]", path);
  return {};
}

RestoreLock Accountant::LockRestore() {
  return RestoreLock(restore_mu_);
}

RestoreLock Accountant::TryLockRestore() {
  return RestoreLock(restore_mu_, std::try_to_lock);
}

Error Accountant::RunRestore(const RestoreLock& held, const std::string& path,
                             const Progress& progress, RestoreOrigin origin) {
  // The mutex is compared too, since a RestoreLock can own some other mutex, such as that of a
  // second Accountant.
  if (!held.owns_lock() || held.mutex() != &restore_mu_) return ErrRestoreLockNotHeld;
  return restoreFile(path, progress, origin);
}

void Accountant::announce(const char* event, Json payload) {
  if (deps_.events) deps_.events->SendBinme(event, payload);
}

// CheckRestore, DryRun and restoreFile share this, so the three accept and refuse the same files.
// Errors from reading or parsing get the path added; those from ValidateBackup are returned as
// they are, and a wrong version is not logged here.
Result<RestorePlan> Accountant::readPlan(const std::string& path) {
  std::string data;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return Errorf("{}[{}]: {}", ErrReadingFile, path, Errorf("open config: {}", sysError(errno)));
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    // Just the input stream is tested: inserting an empty file sets the fail bit of buf, not of
    // in. Empty data then goes on to ReadBackup, which refuses it.
    if (in.bad()) {
      return Errorf("{}[{}]: {}", ErrReadingFile, path,
                    Errorf("decoding config: {}", sysError(errno)));
    }
    data = std::move(buf).str();
  }
  auto backup = ReadBackup(data);
  if (!backup) return Errorf("{}[{}]: {}", ErrReadingFile, path, backup.Err());
  auto plan = ValidateBackup(*backup);
  if (!plan && !Is(plan.Err(), ErrIncompatibleVer)) deps_.log->Error("{}", plan.Err());
  return plan;
}

Result<RestorePlan> Accountant::CheckRestore(const std::string& path) {
  return readPlan(path);
}

// Sorts the plan into the same cases as restoreDevices, restoreGroups and restoreSettings but only
// reports them, so a change to their matching has to be made here as well.
Result<Json> Accountant::DryRun(const std::string& path) {
  auto plan = readPlan(path);
  if (!plan) return plan.Err();
  Json out = Json::object();
  if (plan->Devices) {
    auto stored = deps_.devices->FindAll();
    if (!stored) return Errorf("reading stored devices: {}", stored.Err());
    std::map<std::string, device::Device> by_mac;
    for (auto& d : *stored) {
      auto mac = device::NormalizeMac(d.Mac);
      // The plan holds normalized addresses, so stored ones are keyed the same way. One that
      // cannot be normalized keeps its raw text as key and stays in the map.
      by_mac.emplace(mac ? *mac : d.Mac, std::move(d));
    }
    device::Radar* radar = deps_.states->Discovery();
    Json renamed = Json::array(), readopted = Json::array(), marked = Json::array(),
         forgotten = Json::array();
    for (const auto& d : *plan->Devices) {
      if (auto it = by_mac.find(d.Mac); it != by_mac.end()) {
        if (!d.Name.empty() && d.Name != it->second.Name) {
          renamed.push_back({{"mac", d.Mac}, {"from", it->second.Name}, {"to", d.Name}});
        }
        // Matched devices leave the map, so what remains after the loop is what a restore would
        // forget.
        by_mac.erase(it);
      } else if (radar && radar->GetDiscoveredDeviceByMac(d.Mac)) {
        readopted.push_back(d.Mac);
      } else {
        marked.push_back(d.Mac);
      }
    }
    for (const auto& [mac, d] : by_mac) forgotten.push_back(mac);
    out["devices"] = {{"renamed", renamed},
                      {"readopted", readopted},
                      {"marked", marked},
                      {"forgotten", forgotten}};
  } else {
    out["devices"] = nullptr;
  }
  if (plan->Groups) {
    auto current = deps_.groups->Query();
    if (!current) return current.Err();
    Json deleted = Json::array(), created = Json::array();
    // Every current group goes: its id is among the current ones.
    for (const auto& g : *current) deleted.push_back({{"id", g.ID}, {"name", g.Name}});
    for (const auto& g : *plan->Groups) created.push_back(g.Name);
    out["groups"] = {{"deleted", deleted}, {"created", created}};
  } else {
    out["groups"] = nullptr;
  }
  if (plan->Settings && !plan->Settings->SpaceName.empty()) {
    auto stored = deps_.space->Find();
    if (!stored) return stored.Err();
    const auto& r = plan->Settings->Recovery;
    // Generated from the plan as the stored form includes it, and next is compared with the stored
    // settings below.
    auto cron = space::Core::GenerateCronExpression(r);
    if (!cron) return cron.Err();
    space::Settings next = *stored;
    next.space_name = plan->Settings->SpaceName;
    next.recovery_settings = {r.Enabled, r.MaxAmt, r.Repeat, r.Days, r.Date, r.Time, *cron};
    const bool changed = next.space_name != stored->space_name ||
                         next.recovery_settings != stored->recovery_settings;
    Json settings = space::ToAPI(next);
    settings["changed"] = changed;
    out["settings"] = std::move(settings);
  } else if (plan->Settings) {
    // Settings without a space name are skipped by restoreSettings, so nothing would change.
    out["settings"] = {{"changed", false}};
  } else {
    out["settings"] = nullptr;
  }
  return out;
}

// Sends the started event and, on failure, the completed event with the error; success is left to
// PostRestore. Devices come first because restoreGroups looks up members among the stored devices.
// A failing table ends the run, and tables already applied stay applied.
Error Accountant::restoreFile(const std::string& path, const Progress& progress,
                              RestoreOrigin origin) {
  announce(framework::events::kRestoreStarted, Json::object());
  deps_.log->Info("restore started");
  auto fail = [&](const Error& err) {
    announce(framework::events::kRestoreCompleted,
             Json{{"result", "failed"}, {"error", err.Text()}});
    return err;
  };

  // The whole file is decoded and checked before anything changes.
  auto plan = readPlan(path);
  if (!plan) return fail(plan.Err());

  constexpr int kTables = 3;
  const char* names[kTables] = {kDevicesTable, kGroupsTable, kSettingsTable};
  for (int i = 0; i < kTables; ++i) {
    const char* name = names[i];
    deps_.log->Info("restoring table[{}]", name);
    Error err;
    bool present = true;
    switch (i) {
      case 0:
        present = plan->Devices.has_value();
        if (present) err = restoreDevices(*plan->Devices);
        break;
      case 1:
        present = plan->Groups.has_value();
        if (present) err = restoreGroups(*plan->Groups);
        break;
      default:
        present = plan->Settings.has_value();
        if (present) err = restoreSettings(*plan->Settings);
        break;
    }
    if (!present) {
      deps_.log->Warn("table[{}] not found in backup, skipping", name);
      continue;
    }
    if (err) {
      Error wrapped = Errorf("restoring table[{}]: {}", name, err);
      deps_.log->Error("{}", wrapped);
      return fail(wrapped);
    }
    // Integer division gives 33, 66 and 100. A table missing from the file skips this step, so
    // without settings the last value sent is 66.
    const int percent = (i + 1) * 100 / kTables;
    if (origin == RestoreOrigin::kAPI) {
      announce(framework::events::kRestoreProgress, Json{{"percent", percent}});
    }
    if (progress) progress(percent);
  }
  return {};
}

// Each device in the file takes one of three ways: a stored one gets its name updated, one seen on
// the network is adopted, and an unseen one is stored as disconnected with PendingRestore set.
// Stored devices the file does not name are forgotten at the end. An error in the first loop
// returns before any device is forgotten.
Error Accountant::restoreDevices(const std::vector<device::Device>& devices) {
  auto stored = deps_.devices->FindAll();
  if (!stored) return Errorf("reading stored devices: {}", stored.Err());
  std::map<std::string, device::Device> by_mac;
  for (auto& d : *stored) {
    auto mac = device::NormalizeMac(d.Mac);
    by_mac.emplace(mac ? *mac : d.Mac, std::move(d));
  }
  device::Radar* radar = deps_.states->Discovery();

  for (const auto& d : devices) {
    deps_.log->Info("processing device[{}] for restoration", d.Mac);
    if (auto it = by_mac.find(d.Mac); it != by_mac.end()) {
      deps_.log->Debug("device already adopted, syncing info...");
      auto renamed = deps_.devices->Update(it->second.ID, d.Name, "");
      if (!renamed) return Errorf("syncing adopted device[{}]: {}", d.Mac, renamed.Err());
      by_mac.erase(it);
      continue;
    }
    std::optional<device::NewDevice> seen;
    if (radar) seen = radar->GetDiscoveredDeviceByMac(d.Mac);
    if (seen) {
      deps_.log->Debug("device in discovery cache, restoring...");
      seen->Name = d.Name;
      // The backed-up login goes with the device, never the factory one.
      if (!d.Password.empty()) {
        if (!d.Username.empty()) seen->Username = d.Username;
        seen->Password = d.Password;
      }
      auto machine = deps_.states->Machine(seen->ToDB(opt_.clock->Now()));
      Error err = machine ? machine->StartAdoption(device::kAdoptionNormal) : machine.Err();
      if (err) return Errorf("recovering discovered device[{}]: {}", d.Mac, Quote(err.Text()));
      continue;
    }
    // The ID is derived from this system's application ID and the MAC; the ID in the file is not
    // used, as it may come from another console.
    auto id = device::DeviceID(deps_.space->ApplicationID(), d.Mac);
    if (!id) return Errorf("marking device[{}] for auto-adoption: {}", d.Mac, id.Err());
    const auto now = opt_.clock->Now();
    // Fields not set below, such as Info, NowPlaying, Fingerprint and Autolink, keep their
    // defaults instead of the values in the file.
    device::Device rec;
    rec.ID = *id;
    rec.Name = d.Name;
    rec.Mac = d.Mac;
    rec.Platform = d.Platform;
    rec.SysID = d.SysID;
    rec.GUID = d.GUID;
    rec.Firmware = d.Firmware;
    rec.IP = d.IP;
    rec.Username = d.Username;
    rec.Password = d.Password;
    rec.State = device::kDisconnected;
    rec.PendingRestore = true;
    rec.BootTime = rec.UpdatedAt = rec.AdoptedAt = rec.CreatedAt = now;
    if (Error err = deps_.devices->InsertRecoveredDevice(rec)) {
      return Errorf("marking device[{}] for auto-adoption: {}", d.Mac, err);
    }
  }

  for (const auto& [mac, d] : by_mac) {
    auto machine = deps_.states->Machine(d);
    if (!machine) return machine.Err();
    // A device that cannot be forgotten is logged and does not fail the restore, unlike an error
    // from Machine above.
    if (Error err = machine->Forget()) {
      deps_.log->Warn("removing in-system device[{}] not present in restore file: {}", mac,
                      Quote(err.Text()));
    }
  }
  return {};
}

// Deletes before it creates, so a restored group does not meet an old one of the same name. Create
// receives a name and members but no ID, so the IDs in the file are not carried over.
Error Accountant::restoreGroups(const std::vector<BackupGroup>& groups) {
  auto current = deps_.groups->Query();
  if (!current) return current.Err();
  std::set<std::string> ids, names;
  for (const auto& g : groups) {
    ids.insert(g.ID);
    names.insert(g.Name);
  }
  for (const auto& g : *current) ids.insert(g.ID);
  // One by one through the group core, so every member is told what it
  // still belongs to and the front end hears of each deleted group.
  for (const auto& g : *current) {
    if (!ids.count(g.ID) && !names.count(g.Name)) continue;
    if (Error err = deps_.groups->Delete(g.ID)) return Errorf("deleting group[{}]: {}", g.ID, err);
  }
  for (const auto& g : groups) {
    group::NewGroup ng;
    ng.Name = g.Name;
    // Engaged even for a group without members, so Create receives an empty list rather than no
    // list.
    ng.Devices.emplace();
    for (const auto& mac : g.Macs) {
      // Members travel as MACs because device IDs can differ between consoles. This needs
      // restoreDevices to have run; a member not found ends the restore.
      auto d = deps_.devices->FindByMac(mac);
      if (!d) return Errorf("restoring group[{}]: {}", g.Name, d.Err());
      ng.Devices->push_back(d->ID);
    }
    auto created = deps_.groups->Create(ng);
    if (!created) return Errorf("restoring group[{}]: {}", g.Name, created.Err());
  }
  return {};
}

Error Accountant::restoreSettings(const BackupSettings& settings) {
  if (settings.SpaceName.empty()) {
    deps_.log->Warn("no space name previously set, ignore restore of space settings");
    return {};
  }
  space::UpdateSpace update;
  update.SpaceName = settings.SpaceName;
  update.Recovery = settings.Recovery;
  auto stored = deps_.space->Update(update);
  if (!stored) return Errorf("updating space settings: {}", stored.Err());
  return {};
}

// Call after RunRestore has succeeded; nothing here checks that. A failed restore has already sent
// its completed event from restoreFile.
void Accountant::PostRestore() {
  announce(framework::events::kRestoreCompleted, Json{{"result", "success"}});
  deps_.log->Info("restore completed");
}

Error Accountant::Backup(const framework::backup::BackupOption& option) {
  return RunBackup({}, (fs::path(option.dir) / kConsoleFile).string());
}

// Waits for a running restore to finish, and holds the lock until RunRestore has returned.
Error Accountant::Restore(const framework::backup::RestoreOption& option) {
  auto held = LockRestore();
  Progress progress;
  // The callback keeps its own copy of the reporter. Without a reporter progress stays empty, and
  // restoreFile tests for that before calling it.
  if (option.reporter) progress = [r = option.reporter](int p) { r->Update(p); };
  return RunRestore(held, (fs::path(option.dir) / kConsoleFile).string(), progress,
                    RestoreOrigin::kConsole);
}

Error Accountant::PostRestore(const framework::backup::RestoreOption&) {
  PostRestore();
  return {};
}

}  // namespace tavri::business::recovery
