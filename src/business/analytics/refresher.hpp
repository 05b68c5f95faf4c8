#pragma once
// Statistics refreshes for device reports, folded in batches. Every refresh
// locks the one aggregate row, so reports refreshing one at a time queue on
// that row and hold the threads that handle reports (and the action answers
// behind them). Here a report hands its device record over and returns; one
// thread folds whatever waits, the newest record of each device, in one
// transaction: a burst of reports costs one lock of the aggregate row.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "business/analytics/accountant.hpp"
#include "business/device/report_receiver.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::business::analytics {

class ReportRefresher final : public device::StatsAccountant {
 public:
  // `log`: the "analytics" topic logger.
  ReportRefresher(Accountant& accountant, std::shared_ptr<toolkit::Logger> log);
  ~ReportRefresher() override;
  ReportRefresher(const ReportRefresher&) = delete;
  ReportRefresher& operator=(const ReportRefresher&) = delete;

  // Queues the device (a newer record replaces a waiting one) and returns at
  // once; failures of the fold are logged. After Stop nothing is queued.
  Error RefreshDevice(const device::Device& d) override;
  // Folds what waits, then ends the thread.
  void Stop();
  // Returns once everything queued before the call has been folded.
  void Flush();

 private:
  void run();
  void fold(std::map<std::string, device::Device> batch);

  Accountant& accountant_;
  const std::shared_ptr<toolkit::Logger> log_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, device::Device> pending_;  // by id: one lock order
  bool folding_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tavri::business::analytics
