#pragma once
// The hand-over of the automatic backup schedule from the space core to the
// backup service's watcher. The core changes the schedule only after the new
// settings are stored; the watcher applies every change it is told of.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tavri::business::space {

// One schedule as handed over, with the number of the change that made it.
struct BackupSchedule {
  bool AutoEnabled = false;
  int MaxAmt = 0;
  std::string AutoCronExp;
  std::uint64_t Change = 0;  // 0: never changed since start-up
};

class AutoBak {
 public:
  // Sets the three fields, counts the change and wakes the watcher, all under
  // the mutex.
  void Set(bool enabled, int max_amt, std::string cron_exp);

  // Blocks until the change counter passes `applied` (the Change of the last
  // schedule the caller applied, 0 at first) or Stop is called, and returns a
  // copy of the fields. A change made while the caller was busy elsewhere is
  // returned at once, so none is lost; of several quick changes the caller
  // sees at least the last. Nothing once stopped.
  std::optional<BackupSchedule> WaitChange(std::uint64_t applied);

  // Wakes the waiter for good (shutdown).
  void Stop();

  BackupSchedule Current() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  BackupSchedule schedule_;
  bool stopped_ = false;
};

}  // namespace tavri::business::space
