#pragma once
// The named-job scheduler. At most one job per name: registering a
// name again replaces its schedule.
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/cron/cron.hpp"

namespace tavri::toolkit::cron {

class Mgr {
 public:
  struct EntryView {
    std::string name;
    std::string spec;
    std::optional<TimePoint> next;
  };

  // Returns a running scheduler. Expressions without a
  // CRON_TZ= prefix use `zone`, by default the host's local zone.
  explicit Mgr(std::shared_ptr<Logger> log = {}, Clock clock = {},
               std::shared_ptr<const Zone> zone = {});

  // Unregisters `name`, then schedules `job` under `expr`. On a parse error
  // returns it and leaves no job under the name.
  Error Register(const std::string& name, std::string_view expr, Job job);
  // Unknown names are ignored.
  void Unregister(const std::string& name);

  // The registered names with their expression and next due time, by name.
  std::vector<EntryView> Entries() const;
  void Wake() { c_.Wake(); }
  void Stop(std::optional<std::chrono::steady_clock::duration> bound = std::nullopt) { c_.Stop(bound); }

 private:
  void unregisterLocked(const std::string& name);

  Cron c_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Cron::EntryId> store_;
};

}  // namespace tavri::toolkit::cron
