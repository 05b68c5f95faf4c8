#pragma once
// Five-field cron expressions (minute hour day-of-month month day-of-week),
// the @descriptors, "@every <duration>" and an optional "CRON_TZ=<zone> " or
// "TZ=<zone> " prefix. "@every <Go duration>" is a constant delay from the
// previous run, rounded down to whole seconds and at least one second.
//
// Daylight-saving rule: schedules are evaluated on local wall-clock time and
// every matching wall-clock minute fires at most once. A wall-clock time that
// does not exist (spring-forward gap) is skipped; one that exists twice
// (fall-back overlap) fires at its first occurrence only, so "30 1 * * *"
// runs once on the fall-back day and "*/15 * * * *" pauses while the hour
// repeats.
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "toolkit/cron/zone.hpp"
#include "toolkit/error.hpp"

namespace tavri::toolkit::cron {

using TimePoint = std::chrono::system_clock::time_point;

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first due time strictly after `after`; nullopt when the expression
  // can never match (e.g. "0 0 30 2 *").
  virtual std::optional<TimePoint> Next(TimePoint after) const = 0;
};

// Parses `expr`; fields are evaluated in `zone` unless the expression names
// its own. A null `zone` means Zone::Local().
Result<std::shared_ptr<const Schedule>> Parse(std::string_view expr,
                                              std::shared_ptr<const Zone> zone = {});

}  // namespace tavri::toolkit::cron
