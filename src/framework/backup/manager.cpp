/*
 * Runs backups and restores through the installed Service and shows a restore's progress in a
 * RestoreStatus. Manager copies the service pointer under its lock and works on the copy, so
 * SetBackupService may swap the service while a call is running; that call finishes on the old
 * one.
 */
#include "framework/backup/manager.hpp"

#include <utility>

namespace tavri::framework::backup {

void ProgressReporter::Update(int percent) {
  std::lock_guard lock(mu_);
  if (percent < 0 || percent > 100) return;
  // any_ lets a first 0 through although last_ also starts at 0. Updates of 0, 40, 30, 40, 55 pass
  // on 0, 40, 55.
  if (any_ && percent <= last_) return;
  any_ = true;
  last_ = percent;
  // Called with mu_ held, so that updates from several threads reach the status in rising order.
  status_.SetRestorePercentage(percent);
}

int ProgressReporter::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

Manager::Manager(std::shared_ptr<toolkit::Logger> log, std::shared_ptr<RestoreStatus> status,
                 std::function<std::chrono::system_clock::time_point()> now)
    : log_(std::move(log)), status_(std::move(status)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

void Manager::SetBackupService(std::shared_ptr<Service> service) {
  std::lock_guard lock(service_mu_);
  service_ = std::move(service);
}

std::shared_ptr<Service> Manager::service() const {
  std::lock_guard lock(service_mu_);
  return service_;
}

Error Manager::Backup(const std::string& dir, bool with_full_data) {
  log_->Info("start to backup");
  auto svc = service();
  if (!svc) {
    log_->Error("failed to create backup: {}", ErrNoBackupService);
    return ErrNoBackupService;
  }
  BackupOption option{with_full_data, dir, now_()};
  if (Error err = svc->Backup(option)) {
    log_->Error("failed to create backup: {}", err);
    return err;
  }
  log_->Info("backup exported successfully");
  return {};
}

Error Manager::Restore(const std::string& dir) {
  log_->Info("start to restore");
  auto svc = service();
  if (!svc) {
    log_->Error("failed to restore: {}", ErrNoBackupService);
    return ErrNoBackupService;
  }
  std::lock_guard lock(restore_mu_);
  status_->SetRestoreBusy();
  ProgressReporter reporter(*status_);
  // The reporter lives in this stack frame, so the service must not use the pointer after this
  // call returns.
  RestoreOption option{dir, &reporter};
  Error err = svc->Restore(option);
  // Runs only after a successful Restore; its error fails the whole restore just the same.
  if (!err) err = svc->PostRestore(option);
  if (err) {
    log_->Error("failed to restore: {}", err);
    // The console shows the service usable again: nothing is left running.
    status_->SetRestoreReady();
    return err;
  }
  // Set directly, so 100 shows even if the service never reported it.
  status_->SetRestorePercentage(100);
  status_->SetRestoreReady();
  log_->Info("backup imported successfully");
  return {};
}

}  // namespace tavri::framework::backup
