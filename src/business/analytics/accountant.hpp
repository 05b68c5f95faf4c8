#pragma once
// The accountant folds the time elapsed since the last fold into the usage
// statistics, one transaction per refresh. Rows are read locked for update,
// the aggregate row first, so refreshes running at once (API requests, the
// profile job, device reports) are serialised on it and no time is counted
// twice.
#include <memory>
#include <vector>

#include "business/analytics/repository.hpp"
#include "business/analytics/stats.hpp"
#include "business/device/device.hpp"
#include "business/device/report_receiver.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/database/db.hpp"
#include "toolkit/error.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::business::analytics {

struct AccountantDeps {
  std::shared_ptr<toolkit::Logger> log;  // topic logger "analytics"
  toolkit::database::DB* db = nullptr;   // required: opens the transactions
  Repo* analytics = nullptr;             // required
  const toolkit::Clock* clock = &toolkit::Clock::System();
};

class Accountant {
 public:
  explicit Accountant(AccountantDeps deps);
  Accountant(const Accountant&) = delete;
  Accountant& operator=(const Accountant&) = delete;

  // Folds one device into its row and the aggregate. Fails when the device
  // has no statistics row; a failure changes nothing and is logged.
  Result<DeviceAnalytics> RefreshDevice(const device::Device& d);
  // Folds every device given, in order, and returns the aggregate. A device
  // without a statistics row is logged and skipped; any other failed read
  // aborts the refresh and changes nothing.
  Result<Aggregate> RefreshAggregate(const std::vector<device::Device>& devices);

  // The accountant as the report receiver sees it.
  device::StatsAccountant& Receiver() { return receiver_; }

 private:
  class ReceiverView final : public device::StatsAccountant {
   public:
    explicit ReceiverView(Accountant& a) : a_(a) {}
    Error RefreshDevice(const device::Device& d) override { return a_.RefreshDevice(d).Err(); }

   private:
    Accountant& a_;
  };

  AccountantDeps deps_;
  ReceiverView receiver_{*this};
};

}  // namespace tavri::business::analytics
