#include "business/space/auto_bak.hpp"

#include <utility>

namespace tavri::business::space {

void AutoBak::Set(bool enabled, int max_amt, std::string cron_exp) {
  std::lock_guard lock(mu_);
  schedule_.AutoEnabled = enabled;
  schedule_.MaxAmt = max_amt;
  schedule_.AutoCronExp = std::move(cron_exp);
  ++schedule_.Change;
  // Signalled under the mutex: a watcher cannot miss it between its check
  // of the counter and its wait.
  cv_.notify_all();
}

std::optional<BackupSchedule> AutoBak::WaitChange(std::uint64_t applied) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_ || schedule_.Change > applied; });
  if (stopped_) return std::nullopt;
  return schedule_;
}

void AutoBak::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

BackupSchedule AutoBak::Current() const {
  std::lock_guard lock(mu_);
  return schedule_;
}

}  // namespace tavri::business::space
