#pragma once
// Time zones from the system's TZif files (RFC 8536), because g++ 12's
// libstdc++ has no chrono tzdb and setenv("TZ") + localtime_r is not
// thread-safe. A Zone is immutable once loaded and shared between schedules.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/error.hpp"

namespace tavri::toolkit::cron {

class Zone {
 public:
  // Loads /usr/share/zoneinfo/<name>. Names containing ".." or starting with
  // "/" are rejected so a cron expression cannot read arbitrary files.
  static Result<std::shared_ptr<const Zone>> Load(std::string_view name);
  // Parses TZif bytes (versions 1-4; the 64-bit section and the POSIX TZ
  // footer are used when present).
  static Result<std::shared_ptr<const Zone>> FromTZif(std::string name, std::string_view bytes);
  // A zone made from a POSIX TZ rule alone, e.g. "CET-1CEST,M3.5.0,M10.5.0/3".
  static Result<std::shared_ptr<const Zone>> FromPosix(std::string name, std::string_view rule);
  static std::shared_ptr<const Zone> Utc();
  // The host's zone: $TZ if set (":" prefix allowed; an IANA name or a POSIX
  // rule; empty means UTC), else /etc/localtime, else UTC.
  static std::shared_ptr<const Zone> Local();

  const std::string& Name() const { return name_; }

  // Seconds east of UTC in effect at the Unix time `t`.
  int OffsetAt(std::int64_t t) const;

  // The Unix times whose local wall time is `local` (seconds since
  // 1970-01-01T00:00 of the local calendar): none in a spring-forward gap,
  // two (earliest first) in a fall-back overlap, else one.
  struct Instants {
    int count = 0;
    std::int64_t at[2] = {0, 0};
  };
  Instants FromLocal(std::int64_t local) const;

  // Public for parsing; use the factories above.
  struct RuleDate {
    enum Kind { kJulian1, kJulian0, kMonthWeekDay } kind = kMonthWeekDay;
    int month = 0, week = 0, day = 0;  // day: weekday for M, day number for J/n
    int time = 7200;                   // seconds after local midnight
  };
  struct Rule {
    int std_off = 0;  // seconds east of UTC
    bool has_dst = false;
    int dst_off = 0;
    RuleDate start, end;
  };
  struct Transition {
    std::int64_t at;
    int off;
  };
  Zone(std::string name, int initial_off, std::vector<Transition> transitions, bool has_rule,
       Rule rule);

 private:
  int ruleOffset(std::int64_t t) const;

  std::string name_;
  int initial_off_;
  std::vector<Transition> transitions_;
  bool has_rule_;
  Rule rule_;
};

// Calendar helpers shared with the schedule (proleptic Gregorian, days since
// 1970-01-01).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d);
struct Civil {
  std::int64_t y;
  unsigned m, d;
};
Civil CivilFromDays(std::int64_t days);
// 0 = Sunday.
int WeekdayFromDays(std::int64_t days);
int DaysInMonth(std::int64_t y, unsigned m);

}  // namespace tavri::toolkit::cron
