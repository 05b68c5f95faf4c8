/*
 * Runs jobs at their due times. The runner thread started by the constructor repeats loop: join
 * finished runs, start what is due, then sleep until the earliest next time or a change. mu_
 * guards entries_, runs_ and the two flags, and callers change the schedule by editing entries_,
 * setting wake_ and notifying cv_. Jobs run without that lock, so a job may call Add or Remove.
 * loop calls clock_ and Schedule::Next with it held, so neither may call back into this object.
 */
#include "toolkit/cron/cron.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace tavri::toolkit::cron {
namespace {
// Bounds each sleep so a wall-clock step (NTP, suspend) is noticed and
// finished job threads are joined even when nothing else happens.
constexpr auto kMaxSleep = std::chrono::seconds(60);
}  // namespace

Cron::Cron(std::shared_ptr<Logger> log, Clock clock, std::shared_ptr<const Zone> zone)
    : log_(std::move(log)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      zone_(zone ? std::move(zone) : Zone::Local()) {
  runner_ = std::thread([this] { loop(); });
}

Cron::~Cron() {
  Stop();
}

Result<Cron::EntryId> Cron::Add(std::string name, std::string_view expr, Job job) {
  auto schedule = Parse(expr, zone_);
  if (!schedule) return schedule.Err();
  const auto now = clock_();
  std::lock_guard lk(mu_);
  const EntryId id = next_id_++;
  auto next = (*schedule)->Next(now);
  entries_.push_back(Entry{id, std::move(name), std::string(expr), std::move(*schedule),
                           std::make_shared<const Job>(std::move(job)), next});
  // Without the flag the wait predicate would stay false and the runner would sleep on past an
  // entry due sooner.
  wake_ = true;
  cv_.notify_all();
  return id;
}

void Cron::Remove(EntryId id) {
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
  wake_ = true;
  cv_.notify_all();
}

std::vector<Cron::EntryInfo> Cron::Entries() const {
  std::lock_guard lk(mu_);
  std::vector<EntryInfo> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(EntryInfo{e.id, e.name, e.spec, e.next});
  return out;
}

void Cron::Wake() {
  std::lock_guard lk(mu_);
  wake_ = true;
  cv_.notify_all();
}

void Cron::Stop(std::optional<std::chrono::steady_clock::duration> bound) {
  std::lock_guard stop_lk(stop_mu_);
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // Join with mu_ released, since loop needs it to leave its wait. Once the runner is gone nothing
  // adds to runs_, so the swap below takes all remaining runs.
  if (runner_.joinable()) runner_.join();
  std::list<Run> runs;
  {
    std::lock_guard lk(mu_);
    runs.swap(runs_);
  }
  // One deadline covers all runs together, so three stuck jobs with a bound of 5 s cost about 5 s,
  // not 15.
  const auto until = bound ? std::chrono::steady_clock::now() + *bound : std::chrono::steady_clock::time_point::max();
  for (auto& r : runs) {
    while (bound && !r.done->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!bound || r.done->load(std::memory_order_acquire)) {
      r.thread.join();
      continue;
    }
    if (log_) log_->Warn("cron: a job is still running at stop; not waiting for it");
    // The thread can outlive this object because its body owns copies of what it uses and holds no
    // pointer back here.
    r.thread.detach();
  }
}

void Cron::loop() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    reapLocked();
    const auto now = clock_();
    std::optional<TimePoint> earliest;
    for (auto& e : entries_) {
      if (e.next && *e.next <= now) {
        startLocked(e);
        // Computed from now, not from the missed time, so a late wake-up causes one run: a
        // per-minute entry due at 10:01 and seen at 10:05 runs once and is next due at 10:06.
        e.next = e.schedule->Next(now);
      }
      if (e.next && (!earliest || *e.next < *earliest)) earliest = e.next;
    }
    wake_ = false;
    auto sleep = std::chrono::duration_cast<std::chrono::nanoseconds>(kMaxSleep);
    if (earliest) sleep = std::min(sleep, std::chrono::nanoseconds(*earliest - now));
    cv_.wait_for(lk, sleep, [this] { return stopping_ || wake_; });
  }
}

void Cron::startLocked(const Entry& e) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The job and its log context are copied: the entry may be removed while
  // the run is in progress.
  auto body = [job = e.job, name = e.name, log = log_, done] {
    try {
      (*job)();
    } catch (const std::exception& ex) {
      if (log) {
        log->Error("cron: job {} failed: {}", name, ex.what());
      } else {
        std::fprintf(stderr, "cron: job %s failed: %s\n", name.c_str(), ex.what());
      }
    } catch (...) {
      if (log) {
        log->Error("cron: job {} failed: unknown exception", name);
      } else {
        std::fprintf(stderr, "cron: job %s failed: unknown exception\n", name.c_str());
      }
    }
    // Set last, and after a failed job too; a run whose flag stayed false would not be reaped.
    done->store(true, std::memory_order_release);
  };
  try {
    runs_.push_back(Run{std::thread(std::move(body)), done});
  } catch (const std::exception& ex) {  // no thread could be created: skip this run
    if (log_) log_->Error("cron: job {} not started: {}", e.name, ex.what());
  }
}

void Cron::reapLocked() {
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tavri::toolkit::cron
