#pragma once
// The backup manager: the console's backup and restore calls reach the
// installed backup service through here. It serialises console restores,
// keeps the application status ("BUSY" with a percentage while a restore
// runs, "READY" after it) and says "no backup service" until one is set.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "framework/app/status.hpp"
#include "toolkit/error.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::framework::backup {

inline const Error ErrNoBackupService = Error::Sentinel("no backup service");

// Receives the progress of a restore (0..100).
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Update(int percent) = 0;
};

struct BackupOption {
  bool with_full_data = false;
  std::string dir;
  std::chrono::system_clock::time_point time;
};

struct RestoreOption {
  std::string dir;
  Reporter* reporter = nullptr;  // never null when the manager calls
};

// What the manager drives: the recovery service of the business rooms.
class Service {
 public:
  virtual ~Service() = default;
  virtual Error Backup(const BackupOption& option) = 0;
  virtual Error Restore(const RestoreOption& option) = 0;
  virtual Error PostRestore(const RestoreOption& option) = 0;
};

// Where restore progress shows; the application's StatusManager in service.
class RestoreStatus {
 public:
  virtual ~RestoreStatus() = default;
  virtual void SetRestoreBusy() = 0;
  virtual void SetRestorePercentage(int percent) = 0;
  virtual void SetRestoreReady() = 0;
};

// The status record of the application as a RestoreStatus.
class StatusAdapter final : public RestoreStatus {
 public:
  explicit StatusAdapter(StatusManager& status) : status_(status) {}
  void SetRestoreBusy() override { status_.SetRestoreBusy(); }
  void SetRestorePercentage(int percent) override { status_.SetRestorePercentage(percent); }
  void SetRestoreReady() override { status_.SetRestoreReady(); }

 private:
  StatusManager& status_;
};

// Passes rising percentages in 0..100 on to the status; anything else is
// dropped, so the status never goes backwards.
class ProgressReporter final : public Reporter {
 public:
  explicit ProgressReporter(RestoreStatus& status) : status_(status) {}
  void Update(int percent) override;
  int Last() const;

 private:
  RestoreStatus& status_;
  mutable std::mutex mu_;
  int last_ = 0;
  bool any_ = false;
};

class Manager {
 public:
  // `log` is the "backup" topic logger.
  Manager(std::shared_ptr<toolkit::Logger> log, std::shared_ptr<RestoreStatus> status,
          std::function<std::chrono::system_clock::time_point()> now = {});

  // Installs the service (start-up, once the recovery service exists).
  void SetBackupService(std::shared_ptr<Service> service);

  // Writes a backup into `dir`.
  Error Backup(const std::string& dir, bool with_full_data);
  // Restores the backup in `dir`; one console restore at a time. A failed
  // restore leaves the status "READY" again (the call still fails).
  Error Restore(const std::string& dir);

 private:
  std::shared_ptr<Service> service() const;

  std::shared_ptr<toolkit::Logger> log_;
  std::shared_ptr<RestoreStatus> status_;
  std::function<std::chrono::system_clock::time_point()> now_;
  mutable std::mutex service_mu_;
  std::shared_ptr<Service> service_;
  std::mutex restore_mu_;  // one console restore at a time
};

}  // namespace tavri::framework::backup
