/*
 * Keeps a map from job name to the Cron entry id behind it, so that schedules can be replaced,
 * removed and listed by name, with the timing and the threads left to Cron.
 */
#include "toolkit/cron/mgr.hpp"

#include <mutex>
#include <unordered_map>

namespace tavri::toolkit::cron {

Mgr::Mgr(std::shared_ptr<Logger> log, Clock clock, std::shared_ptr<const Zone> zone)
    : c_(std::move(log), std::move(clock), std::move(zone)) {}

Error Mgr::Register(const std::string& name, std::string_view expr, Job job) {
  // One lock over the whole registration: two concurrent Registers of a
  // name cannot both add an entry.
  std::unique_lock lk(mu_);
  unregisterLocked(name);
  auto id = c_.Add(name, expr, std::move(job));
  if (!id) return id.Err();
  store_[name] = *id;
  return {};
}

void Mgr::Unregister(const std::string& name) {
  std::unique_lock lk(mu_);
  unregisterLocked(name);
}

void Mgr::unregisterLocked(const std::string& name) {
  auto it = store_.find(name);
  if (it == store_.end()) return;
  c_.Remove(it->second);
  store_.erase(it);
}

std::vector<Mgr::EntryView> Mgr::Entries() const {
  // mu_ is taken before Cron's own lock here, as in Register and Unregister. Keep that order, and
  // keep Cron from calling back into this class, or the two can deadlock.
  std::shared_lock lk(mu_);
  std::unordered_map<Cron::EntryId, Cron::EntryInfo> by_id;
  for (auto& e : c_.Entries()) by_id.emplace(e.id, std::move(e));
  std::vector<EntryView> out;
  for (const auto& [name, id] : store_) {
    auto it = by_id.find(id);
    if (it != by_id.end()) out.push_back(EntryView{name, it->second.spec, it->second.next});
  }
  return out;
}

}  // namespace tavri::toolkit::cron
