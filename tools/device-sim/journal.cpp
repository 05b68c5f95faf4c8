/*
 * Keeps a bounded, numbered log of device events in memory and answers queries on it, at once or
 * when a match arrives. One mutex guards the entries, the counter and the pending waits. A wait
 * that finds nothing is parked with a timer. Whichever of a matching Add(), the timer or
 * ReleaseWaiters() takes it off the list under that mutex also answers it, so its callback runs
 * once.
 */
#include "journal.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tavri::tools::device_sim {

struct Journal::Waiter {
  JournalFilter filter;
  std::unique_ptr<boost::asio::steady_timer> timer;
  std::function<void(Json)> done;
};

bool JournalFilter::Matches(const Json& entry) const {
  // Seqs start at 1 and `after` is exclusive: 0 admits every entry, 5 starts at 6.
  if (entry.value("seq", std::uint64_t{0}) <= after) return false;
  if (!mac.empty() && entry.value("mac", "") != mac) return false;
  if (!what.empty() && entry.value("what", "") != what) return false;
  if (!name.empty() && entry.value("name", "") != name) return false;
  return true;
}

std::uint64_t Journal::Add(const std::string& mac, const std::string& what,
                           const std::string& name, Json detail) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::vector<std::shared_ptr<Waiter>> ready;
  Json answer;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    seq = ++last_;
    entries_.push_back(Json{{"seq", seq},
                            {"timeMs", now},
                            {"mac", mac},
                            {"what", what},
                            {"name", name},
                            {"detail", std::move(detail)}});
    // The 20001st entry pushes out seq 1; the counter goes on, so a seq is not reused.
    if (entries_.size() > kCapacity) entries_.pop_front();
    const Json& entry = entries_.back();
    // Taking the waiter off the list under the lock tells its timer handler, which still runs
    // after cancel(), to do nothing.
    std::erase_if(waiters_, [&](const std::shared_ptr<Waiter>& w) {
      if (!w->filter.Matches(entry)) return false;
      ready.push_back(w);
      return true;
    });
    for (auto& w : ready) {
      w->timer->cancel();
      answer = findLocked(w->filter);
      // Each waiter gets its own view; filters differ.
      auto done = std::move(w->done);
      // Posted rather than called: mu_ is held here and is not recursive, and `done` may use the
      // journal.
      boost::asio::post(io_, [done = std::move(done), answer]() mutable { done(std::move(answer)); });
    }
  }
  return seq;
}

Json Journal::findLocked(const JournalFilter& filter) const {
  Json events = Json::array();
  for (const auto& e : entries_) {
    if (filter.Matches(e)) events.push_back(e);
  }
  return Json{{"events", std::move(events)}, {"last", last_}};
}

Json Journal::Find(const JournalFilter& filter) const {
  std::lock_guard lock(mu_);
  return findLocked(filter);
}

void Journal::Wait(const JournalFilter& filter, std::chrono::milliseconds wait,
                   std::function<void(Json)> done) {
  std::unique_lock lock(mu_);
  // Search and registration share one lock, so no entry can arrive unseen between them.
  Json found = findLocked(filter);
  if (!found["events"].empty() || wait.count() <= 0) {
    lock.unlock();
    done(std::move(found));
    return;
  }
  auto waiter = std::make_shared<Waiter>();
  waiter->filter = filter;
  waiter->timer = std::make_unique<boost::asio::steady_timer>(io_, wait);
  waiter->done = std::move(done);
  waiters_.push_back(waiter);
  waiter->timer->async_wait([this, waiter](boost::system::error_code) {
    std::unique_lock lock(mu_);
    // Whoever removes the waiter answers it: an entry that matched first did.
    auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (it == waiters_.end()) return;
    waiters_.erase(it);
    Json answer = findLocked(waiter->filter);
    lock.unlock();
    waiter->done(std::move(answer));
  });
}

void Journal::ReleaseWaiters() {
  std::lock_guard lock(mu_);
  for (auto& w : waiters_) {
    w->timer->cancel();
    // The capture runs findLocked() now, under the lock; only the callback waits for an I/O
    // thread.
    boost::asio::post(io_, [w, answer = findLocked(w->filter)]() mutable { w->done(std::move(answer)); });
  }
  waiters_.clear();
}

}  // namespace tavri::tools::device_sim
