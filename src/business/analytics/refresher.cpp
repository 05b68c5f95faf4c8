/*
 * Device records are collected in a map under one mutex, and a single worker thread takes the
 * whole map and folds it with the mutex released, so a report can queue while a fold runs.
 * Stopping refuses new records but lets the worker empty the map before it is joined. The worker
 * and the callers waiting in Flush share one condition variable, so changes are announced to all
 * waiters.
 */
#include "business/analytics/refresher.hpp"

#include <utility>
#include <vector>

#include "toolkit/quote.hpp"

namespace tavri::business::analytics {

// thread_ is the last member, so the mutex, map and flags exist before run() uses them.
ReportRefresher::ReportRefresher(Accountant& accountant, std::shared_ptr<toolkit::Logger> log)
    : accountant_(accountant), log_(std::move(log)), thread_([this] { run(); }) {}

ReportRefresher::~ReportRefresher() {
  Stop();
}

Error ReportRefresher::RefreshDevice(const device::Device& d) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return {};
    pending_.insert_or_assign(d.ID, d);
  }
  cv_.notify_all();
  return {};
}

void ReportRefresher::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ReportRefresher::Flush() {
  std::unique_lock lock(mu_);
  // pending_ is already empty while its batch is being folded, so folding_ must be checked too.
  cv_.wait(lock, [&] { return pending_.empty() && !folding_; });
}

void ReportRefresher::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, nothing left
    auto batch = std::move(pending_);
    // A moved-from map has unspecified contents.
    pending_.clear();
    folding_ = true;
    lock.unlock();
    fold(std::move(batch));
    lock.lock();
    folding_ = false;
    cv_.notify_all();
  }
}

void ReportRefresher::fold(std::map<std::string, device::Device> batch) {
  std::vector<device::Device> devices;
  devices.reserve(batch.size());
  for (auto& [id, d] : batch) devices.push_back(std::move(d));
  auto folded = accountant_.RefreshAggregate(devices);
  if (folded) return;
  log_->Error("syncing analytics: {}", Quote(folded.Err().Text()));
  // One unreadable row aborts the whole batch; the others still get their
  // fold, each on its own (each logs its own failure).
  if (devices.size() > 1) {
    for (const auto& d : devices) (void)accountant_.RefreshDevice(d);  // logs its own failure
  }
}

}  // namespace tavri::business::analytics
