#pragma once
// The analytics reporter: one "adoption" trace per adoption attempt and, on
// the "analyticsCron" schedule, the usage, device and group profiles, ten
// seconds apart. Every trace goes through the framework's analytics manager;
// a failure is logged and dropped, never queued or retried (the next run
// sends fresh profiles).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "business/analytics/accountant.hpp"
#include "business/analytics/repository.hpp"
#include "business/device/device.hpp"
#include "business/device/repository.hpp"
#include "business/devicestate/manager.hpp"
#include "business/group/repository.hpp"
#include "framework/analytics/manager.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/config.hpp"
#include "toolkit/cron/mgr.hpp"
#include "toolkit/database/db.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::business::analytics {

// The job's name in the scheduler.
inline constexpr char kProfileJob[] = "analyticsCron";

struct ReporterDeps {
  std::shared_ptr<toolkit::Logger> log;            // topic logger "analytics"
  toolkit::Config section;                         // section "analytics": key cron
  framework::analytics::Sender* sender = nullptr;  // required
  toolkit::database::DB* db = nullptr;             // required
  Repo* analytics = nullptr;                       // required
  device::Repo* devices = nullptr;                 // required
  group::Repo* groups = nullptr;                   // required
  toolkit::cron::Mgr* scheduler = nullptr;         // null: no profile job
  // Runs an adoption trace off the adoption's thread (the worker pool);
  // empty: a thread of its own per trace.
  std::function<bool(std::function<void()>)> post;
  const toolkit::Clock* clock = &toolkit::Clock::System();
};

struct ReporterOptions {
  // Between the usage, device and group profiles.
  std::chrono::milliseconds pause = std::chrono::seconds(10);
  // How long Stop waits for adoption traces under way (each is bounded by
  // the manager's time-out).
  std::chrono::milliseconds stop_wait = std::chrono::seconds(5);
};

// The "adoption" trace's data.
Json AdoptedDevice(const device::API& d, bool success);
// The "device_profile" and "group_profile" data.
Json DeviceProfile(const std::vector<device::Device>& devices);
Json GroupProfile(const std::vector<group::GroupWithDevices>& groups);

class Reporter final : public devicestate::AdoptionReporter {
 public:
  // Creates the accountant and registers the profile job under the
  // section's cron expression (a refused expression is logged, and nothing
  // is scheduled).
  static std::unique_ptr<Reporter> New(ReporterDeps deps, ReporterOptions options = {});
  ~Reporter() override;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Sends the "adoption" trace now, on the caller's thread.
  void Adopted(const device::API& d, bool success);
  // The adoption state machine's hand-over: Adopted, queued; returns at once.
  void ReportAdoption(const device::API& d, bool success) override;

  // One profile run (the job).
  void RunProfiles();

  // Unregisters the job, ends a pause under way at once and waits (bounded)
  // for a profile run and queued adoption traces. Idempotent.
  void Stop();

  Accountant& GetAccountant() { return accountant_; }

 private:
  Reporter(ReporterDeps deps, ReporterOptions options);
  void send(const std::string& type, const std::optional<Json>& meta, const std::string& data_type,
            const Json& data);
  // False when the reporter stopped during the pause.
  bool pause();
  void usageProfile();
  void deviceProfile();
  void groupProfile();

  ReporterDeps deps_;
  ReporterOptions options_;
  Accountant accountant_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  int in_flight_ = 0;  // profile runs and adoption traces under way
};

}  // namespace tavri::business::analytics
