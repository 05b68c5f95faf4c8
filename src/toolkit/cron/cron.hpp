#pragma once
// The runner: one thread that sleeps until the next due entry (or a change)
// and starts each due job on a thread of its own.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "toolkit/cron/schedule.hpp"
#include "toolkit/error.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::toolkit::cron {

using Clock = std::function<TimePoint()>;
using Job = std::function<void()>;

class Cron {
 public:
  using EntryId = std::uint64_t;
  struct EntryInfo {
    EntryId id;
    std::string name;
    std::string spec;
    std::optional<TimePoint> next;  // nullopt: never due again
  };

  // Starts the runner. `clock` defaults to system_clock::now and must be
  // callable from any thread; `zone` (default: the host's) applies to
  // expressions without a CRON_TZ= prefix.
  explicit Cron(std::shared_ptr<Logger> log = {}, Clock clock = {},
                std::shared_ptr<const Zone> zone = {});
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Parses `expr` and schedules `job` under it; `name` labels log lines.
  Result<EntryId> Add(std::string name, std::string_view expr, Job job);
  // Unknown ids are ignored. A run already started is not interrupted.
  void Remove(EntryId id);
  std::vector<EntryInfo> Entries() const;

  // Makes the runner read the clock again now (tests call it after moving an
  // injected clock forward).
  void Wake();
  // Stops scheduling, then waits for the runner and for job runs still in
  // progress, at most `bound` for the runs; a run still going after that is
  // left to finish on its own (logged). Idempotent; must not be called from
  // inside a job.
  void Stop(std::optional<std::chrono::steady_clock::duration> bound = std::nullopt);

 private:
  struct Entry {
    EntryId id;
    std::string name;
    std::string spec;
    std::shared_ptr<const Schedule> schedule;
    std::shared_ptr<const Job> job;
    std::optional<TimePoint> next;
  };
  struct Run {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void loop();
  void startLocked(const Entry& e);
  void reapLocked();

  std::shared_ptr<Logger> log_;
  Clock clock_;
  std::shared_ptr<const Zone> zone_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  std::list<Run> runs_;
  EntryId next_id_ = 1;
  bool wake_ = false;
  bool stopping_ = false;

  std::mutex stop_mu_;  // serialises Stop() callers
  std::thread runner_;
};

}  // namespace tavri::toolkit::cron
