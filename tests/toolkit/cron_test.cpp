/*
 * Checks cron expressions and their due times, time zone offsets, and the manager that runs jobs
 * when they fall due. Expected values come from tables written here and from a Python peer that
 * answers a batch of queries, one line each; the peer tests are skipped when its modules cannot be
 * imported. The manager tests control time through a fake clock: they set it, call Wake and then
 * poll for the job's effect, because jobs run on other threads. Instants pass between the helpers
 * as Unix seconds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.hpp"
#include "toolkit/cron/mgr.hpp"
#include "toolkit/cron/schedule.hpp"
#include "toolkit/cron/zone.hpp"

namespace tavri::toolkit::cron {
namespace {

using namespace std::chrono_literals;

// Unix seconds of a UTC civil time.
std::int64_t utc(std::int64_t y, unsigned mo, unsigned d, int h = 0, int mi = 0) {
  // Works in plain seconds since 1970: utc(1970, 1, 2, 3) is 86400 + 10800 = 97200. Callers add
  // odd seconds to the result themselves.
  return DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60;
}
TimePoint at(std::int64_t unix) {
  return TimePoint(std::chrono::seconds(unix));
}
// The cast drops the fraction of a second, so 160.9 s becomes 160.
std::int64_t unixOf(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A zone that fails to load is recorded as a test failure, and UTC is returned so that the caller
// never holds a null pointer.
std::shared_ptr<const Zone> zone(std::string_view name) {
  auto z = Zone::Load(name);
  EXPECT_TRUE(z) << z.Err().Text();
  return z ? *z : Zone::Utc();
}

// The next `n` due times (Unix seconds) after `start`; shorter when it ends.
std::vector<std::int64_t> nextTimes(const Schedule& s, std::int64_t start, int n) {
  std::vector<std::int64_t> out;
  TimePoint t = at(start);
  // Each due time becomes the start of the next search. This moves forward only because Next
  // returns a time strictly after its argument; otherwise the same instant would repeat.
  while (static_cast<int>(out.size()) < n) {
    auto next = s.Next(t);
    if (!next) break;
    out.push_back(unixOf(*next));
    t = *next;
  }
  return out;
}

// Gives nullptr after a failed parse, so callers assert on the result before they dereference it.
std::shared_ptr<const Schedule> mustParse(std::string_view expr) {
  auto s = Parse(expr, Zone::Utc());
  EXPECT_TRUE(s) << expr << ": " << s.Err().Text();
  return s ? *s : nullptr;
}

TEST(CronParse, RejectsBadExpressionsWithClearErrors) {
  // The expected texts also fix the order of the checks: a valid zone prefix is taken off first,
  // so "CRON_TZ=UTC " is an empty spec, while a prefix without a name is an error of its own.
  // Ranges do not wrap, so sat-mon is 6 to 1 and refused. The twenty-digit minute must be reported
  // as out of range with its digits intact, which a parser that overflowed could not do.
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty spec string"},
      {" \t ", "empty spec string"},
      {"CRON_TZ=UTC ", "empty spec string"},
      {"@fortnightly", "unknown descriptor \"@fortnightly\""},
      {"@every", "invalid @every duration \"\": time: invalid duration \"\""},
      {"@every 1x", "invalid @every duration \"1x\": time: unknown unit \"x\" in duration \"1x\""},
      {"@every -1m", "invalid @every duration \"-1m\": must be positive"},
      {"0 0 * *", "expected exactly 5 fields, found 4: \"0 0 * *\""},
      {"0 0 0 * * *", "expected exactly 5 fields, found 6: \"0 0 0 * * *\""},
      {"60 * * * *", "invalid minute field \"60\": 60 is out of range 0-59"},
      {"* 24 * * *", "invalid hour field \"24\": 24 is out of range 0-23"},
      {"* * 0 * *", "invalid day of month field \"0\": 0 is out of range 1-31"},
      {"* * 32 * *", "invalid day of month field \"32\": 32 is out of range 1-31"},
      {"* * * 13 *", "invalid month field \"13\": 13 is out of range 1-12"},
      {"* * * * 8", "invalid day of week field \"8\": 8 is out of range 0-7"},
      {"x * * * *", "invalid minute field \"x\": \"x\" is not a number"},
      {"-1 * * * *", "invalid minute field \"-1\": malformed range \"-1\""},
      {"1- * * * *", "invalid minute field \"1-\": malformed range \"1-\""},
      {"* * * foo *", "invalid month field \"foo\": \"foo\" is not a number or month name"},
      {"* * * * monday",
       "invalid day of week field \"monday\": \"monday\" is not a number or weekday name"},
      {"* * * jan-mon *", "invalid month field \"jan-mon\": \"mon\" is not a number or month name"},
      {"5-3 * * * *", "invalid minute field \"5-3\": range start 5 is after end 3"},
      {"* * * * sat-mon", "invalid day of week field \"sat-mon\": range start 6 is after end 1"},
      {"1-2-3 * * * *", "invalid minute field \"1-2-3\": malformed range \"1-2-3\""},
      {"*/0 * * * *", "invalid minute field \"*/0\": step must be at least 1"},
      {"*/x * * * *", "invalid minute field \"*/x\": step \"x\" is not a number"},
      {"*/ * * * *", "invalid minute field \"*/\": step \"\" is not a number"},
      {"1/2/3 * * * *", "invalid minute field \"1/2/3\": malformed step \"1/2/3\""},
      {"1,,2 * * * *", "invalid minute field \"1,,2\": empty list item"},
      {"1, * * * *", "invalid minute field \"1,\": empty list item"},
      {"? * * * *", "invalid minute field \"?\": \"?\" is only allowed in the day fields"},
      {"99999999999999999999 * * * *",
       "invalid minute field \"99999999999999999999\": 99999999999999999999 is out of range 0-59"},
      {"CRON_TZ=Mars/Olympus 0 0 * * *", "unknown time zone \"Mars/Olympus\""},
      {"TZ=America 0 0 * * *", "unknown time zone \"America\""},
      {"CRON_TZ=../../etc/passwd 0 0 * * *", "invalid time zone name \"../../etc/passwd\""},
      {"CRON_TZ=/etc/localtime 0 0 * * *", "invalid time zone name \"/etc/localtime\""},
      {"CRON_TZ= 0 0 * * *", "missing time zone name in \"CRON_TZ= 0 0 * * *\""},
  };
  for (const auto& [expr, want] : cases) {
    auto got = Parse(expr, Zone::Utc());
    // The error exists only on a failed result, so an accepted expression has to end the test
    // before the text is read.
    ASSERT_FALSE(got) << "accepted: " << expr;
    EXPECT_EQ(got.Err().Text(), want) << expr;
  }
}

TEST(CronParse, EquivalentSpellingsGiveTheSameTimes) {
  // A single value with a step runs on to the field's maximum: 5/15 in the minute field covers 5
  // to 59 and gives 5, 20, 35 and 50. Sunday is 7 at the end of a range, which makes fri-sun 5 to
  // 7, and 7 then counts as 0.
  const std::pair<const char*, const char*> cases[] = {
      {"0 0 ? * *", "0 0 * * *"},
      {"0 0 1 * ?", "0 0 1 * *"},
      {"0 0 * * 7", "0 0 * * 0"},
      {"0 0 * * 5-7", "0 0 * * 0,5,6"},
      {"0 0 * * fri-sun", "0 0 * * 0,5,6"},
      {"0 0 * * MON-Fri", "0 0 * * 1-5"},
      {"0 0 * * Sat,SUN", "0 0 * * 0,6"},
      {"0 0 * * 1/2", "0 0 * * 0,1,3,5"},  // 1-7/2 with 7 = Sunday
      {"0 0 1 JAN,mar *", "0 0 1 1,3 *"},
      {"0 0 1 feb-apr/2 *", "0 0 1 2,4 *"},
      {"5/15 * * * *", "5,20,35,50 * * * *"},
      {"*/20 */8 * * *", "0,20,40 0,8,16 * * *"},
      {"10-30/10 1-5/2 * * *", "10,20,30 1,3,5 * * *"},
      {"@yearly", "0 0 1 1 *"},
      {"@annually", "0 0 1 1 *"},
      {"@monthly", "0 0 1 * *"},
      {"@weekly", "0 0 * * 0"},
      {"@daily", "0 0 * * *"},
      {"@midnight", "0 0 * * *"},
      {"@HOURLY", "0 * * * *"},
      {"  \t0  3\t* * *  ", "0 3 * * *"},
      {"CRON_TZ=UTC 0 3 * * *", "0 3 * * *"},
  };
  // At 17 seconds past midnight the midnight of January 1 is already over, so @yearly first falls
  // due in 2025.
  const std::int64_t start = utc(2024, 1, 1) + 17;
  for (const auto& [a, b] : cases) {
    auto sa = mustParse(a);
    auto sb = mustParse(b);
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(nextTimes(*sa, start, 30), nextTimes(*sb, start, 30)) << a << " vs " << b;
  }
}

// Rows where the classic (Vixie) rule and croniter 1.3.5 disagree: croniter
// decides "restricted" on the expanded value set, so "*/10" in a day field
// counts as restricted there and a full "0-6" weekday list as unrestricted.
// We follow the brief: a day field starting with "*" or "?" is unrestricted.
TEST(CronParse, ClassicDayRuleAndEdges) {
  // The start itself is excluded from the search, and an empty want means that the schedule has no
  // further run.
  struct Case {
    const char* expr;
    std::int64_t start;
    std::vector<std::int64_t> want;
  };
  // February 29 after 2096 comes in 2104, since 2100 is divisible by 100 but not by 400 and is no
  // leap year. An interval loses its fraction, so 90.9s is 90 seconds, but is at least one second,
  // so 300ms becomes 1. A step larger than the field leaves just the first value, here minute 7.
  // The interval of 2562047 hours is about 292 years, which added to 2024 passes the year 2262.
  const Case cases[] = {
      // "*/10" day of month is unrestricted: both must match (Mondays on day 1/11/21/31).
      {"0 0 */10 * 1", utc(2023, 12, 31), {utc(2024, 1, 1), utc(2024, 3, 11), utc(2024, 4, 1)}},
      // "0-6" is restricted syntax: either matches, so every day.
      {"0 0 1 * 0-6", utc(2024, 1, 5), {utc(2024, 1, 6), utc(2024, 1, 7), utc(2024, 1, 8)}},
      // Both restricted: the 13th or any Friday.
      {"0 0 13 * fri",
       utc(2024, 9, 1),
       {utc(2024, 9, 6), utc(2024, 9, 13), utc(2024, 9, 20), utc(2024, 9, 27)}},
      {"0 0 29 2 *", utc(2024, 3, 1), {utc(2028, 2, 29), utc(2032, 2, 29)}},
      {"0 0 29 2 *", utc(2096, 3, 1), {utc(2104, 2, 29)}},
      {"0 0 30 2 *", utc(2024, 1, 1), {}},
      {"0 0 31 4,6,9,11 *", utc(2024, 1, 1), {}},
      // Strictly after: a start on a due minute moves to the next one.
      {"*/15 * * * *", utc(2024, 1, 1, 10, 15), {utc(2024, 1, 1, 10, 30)}},
      {"*/15 * * * *", utc(2024, 1, 1, 10, 14) + 59, {utc(2024, 1, 1, 10, 15)}},
      {"@every 1h30m", utc(2024, 1, 1) + 7, {utc(2024, 1, 1, 1, 30) + 7, utc(2024, 1, 1, 3) + 7}},
      {"@every 90.9s", utc(2024, 1, 1), {utc(2024, 1, 1, 0, 1) + 30}},
      {"@every 300ms", utc(2024, 1, 1), {utc(2024, 1, 1) + 1, utc(2024, 1, 1) + 2}},
      {"7/99999999999999999999 * * * *", utc(2024, 1, 1), {utc(2024, 1, 1, 0, 7)}},
      // Beyond system_clock's range (year 2262) counts as never.
      {"0 0 1 1 *", utc(2262, 2, 1), {}},
      {"@every 2562047h", utc(2024, 1, 1), {}},
  };
  for (const auto& c : cases) {
    auto s = mustParse(c.expr);
    ASSERT_TRUE(s);
    // An empty list needs its own call to Next: nextTimes asked for zero results would return
    // without searching.
    if (c.want.empty()) {
      EXPECT_EQ(s->Next(at(c.start)), std::nullopt) << c.expr;  // "never", without looping forever
    } else {
      EXPECT_EQ(nextTimes(*s, c.start, static_cast<int>(c.want.size())), c.want) << c.expr;
    }
  }
  // @every counts from the previous run, dropping the fraction of a second.
  auto every = mustParse("@every 1m");
  ASSERT_TRUE(every);
  // 100.9 s plus 60 s is 160.9 s, and the run is due at 160.
  EXPECT_EQ(every->Next(at(100) + 900ms), at(160));
}

// The independent peer: croniter for matching, zoneinfo for zones.
class CronPeer : public ::testing::Test {
 protected:
  static constexpr const char* kPython = "/usr/bin/python3";

  void SetUp() override {
    // The import is tried in a separate process, and a non-zero status means that Python or one of
    // the modules is absent. Skipping in SetUp keeps the test body from running at all.
    if (std::system(
            (std::string(kPython) + " -c 'import croniter, zoneinfo' 2>/dev/null").c_str()) != 0) {
      GTEST_SKIP() << "peer unavailable: " << kPython
                   << " cannot import croniter (install Debian's python3-croniter)";
    }
  }

  // Runs the peer over `queries` (one per line) and returns its output lines.
  std::vector<std::string> ask(const std::string& queries) {
    // The directory has to live until the peer has ended, because the peer reads its queries from
    // there; popen in read mode offers no way to send them.
    testing::TempDir dir;
    testing::WriteFile(dir / "queries.tsv", queries);
    const std::string cmd = std::string(kPython) +
                            " " TAVRI_SOURCE_DIR "/tests/toolkit/cron_peer.py " +
                            (dir / "queries.tsv");
    std::vector<std::string> lines;
    FILE* p = popen(cmd.c_str(), "r");
    // No lines come back when the pipe cannot be opened, which the callers catch by comparing the
    // line count with the query count.
    if (!p) return lines;
    std::string cur;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) cur.append(buf, n);
    // The output is read to its end before pclose waits for the peer, so a long answer cannot
    // block it on a full pipe. A peer that fails midway shows up in the exit status.
    const int rc = pclose(p);
    EXPECT_EQ(rc, 0) << cmd;
    std::istringstream in(cur);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(CronPeer, NextTimesMatchCroniter) {
  struct Case {
    const char* zone;
    std::int64_t start;
    const char* expr;
  };
  // Half a minute past midnight, so a schedule due at 00:00 on January 1 has already missed that
  // run.
  const std::int64_t jan24 = utc(2024, 1, 1) + 30;
  const Case cases[] = {
      {"UTC", jan24, "* * * * *"},
      {"UTC", jan24, "5 * * * *"},
      {"UTC", jan24, "0,15,30,45 9-17 * * *"},
      {"UTC", jan24, "10-20/5 3 * * *"},
      {"UTC", jan24, "*/7 */5 * * *"},
      {"UTC", jan24, "5/20 1/6 * * *"},
      {"UTC", jan24, "0 12 1,15 * *"},
      {"UTC", jan24, "30 8 * jan,JUL *"},
      {"UTC", jan24, "0 0 1 feb-apr *"},
      {"UTC", jan24, "0 0 1 */3 *"},
      {"UTC", jan24, "0 6 * * mon-fri"},
      {"UTC", jan24, "0 6 * * SAT,sun"},
      {"UTC", jan24, "0 9 * * 7"},
      {"UTC", jan24, "0 0 13 * fri"},
      {"UTC", jan24, "15 10 1-7 * 1"},
      {"UTC", jan24, "0 0 1,15 * wed"},
      {"UTC", jan24, "0 0 31 * *"},
      {"UTC", jan24, "0 0 29 2 *"},
      {"UTC", jan24, "@hourly"},
      {"UTC", jan24, "@daily"},
      {"UTC", jan24, "@midnight"},
      {"UTC", jan24, "@weekly"},
      {"UTC", jan24, "@monthly"},
      {"UTC", jan24, "@yearly"},
      {"UTC", jan24, "@annually"},
      // Spring forward (2024-03-10 02:00 EST -> 03:00 EDT) and fall back
      // (2024-11-03 02:00 EDT -> 01:00 EST) in New York.
      {"America/New_York", utc(2024, 3, 8), "30 2 * * *"},
      {"America/New_York", utc(2024, 3, 8), "0 3 * * *"},
      {"America/New_York", utc(2024, 3, 8), "15 4 * * *"},
      {"America/New_York", utc(2024, 3, 10, 5), "*/20 * * * *"},
      {"America/New_York", utc(2024, 11, 1), "30 1 * * *"},
      {"America/New_York", utc(2024, 11, 1), "0 0 * * *"},
      {"America/New_York", utc(2024, 11, 3, 4), "*/20 * * * *"},
      {"America/New_York", utc(2024, 11, 3, 4), "0 * * * *"},
      // After the last transition in the file: the POSIX footer rule.
      {"America/New_York", utc(2040, 3, 1), "30 2 * * sun"},
      // Berlin: 2024-03-31 02:00 -> 03:00 and 2024-10-27 03:00 -> 02:00.
      {"Europe/Berlin", utc(2024, 3, 29), "0 9 * * mon-fri"},
      {"Europe/Berlin", utc(2024, 3, 30), "30 2 * * *"},
      {"Europe/Berlin", utc(2024, 3, 30), "0 3 * * *"},
      {"Europe/Berlin", utc(2024, 10, 26), "*/30 2 * * *"},
      {"Europe/Berlin", utc(2024, 10, 26), "0 3 * * *"},
      {"Europe/Berlin", utc(2061, 10, 20), "15 2 * * *"},
      {"Asia/Kolkata", jan24, "0 12 * * *"},
      {"Asia/Kolkata", jan24, "45 23 * * sun"},
      {"Australia/Sydney", utc(2024, 4, 5), "30 2 * * *"},
      {"Australia/Sydney", utc(2024, 10, 5), "30 2 * * *"},
  };
  // Twelve results carry the rows near a clock change across it. From midnight in New York on
  // 2024-03-10, which is 05:00 UTC, steps of 20 minutes cover four hours and pass the jump at
  // 02:00.
  constexpr int kCount = 12;
  std::string queries;
  for (const auto& c : cases) {
    // Tabs separate the fields because the expression itself contains spaces.
    queries += fmt::format("N\t{}\t{}\t{}\t{}\n", c.zone, c.start, kCount, c.expr);
  }
  auto lines = ask(queries);
  // Answers are matched to cases by position, so a missing or extra line must stop the test here,
  // before the indexing below.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& c = cases[i];
    // The zone travels in the expression's own prefix, so this also exercises the CRON_TZ path
    // with real zone names.
    auto s = Parse(fmt::format("CRON_TZ={} {}", c.zone, c.expr));
    ASSERT_TRUE(s) << c.expr << ": " << s.Err().Text();
    // The times are joined with single spaces, the form of the peer's answer line, and compared as
    // text; a difference in count therefore shows as well.
    std::string ours;
    for (auto t : nextTimes(**s, c.start, kCount))
      ours += (ours.empty() ? "" : " ") + std::to_string(t);
    EXPECT_EQ(ours, lines[i]) << c.zone << " " << c.expr << " from " << c.start;
  }
}

TEST_F(CronPeer, ZoneOffsetsMatchZoneinfo) {
  // The set has zones north and south of the equator, a half-hour offset (Kolkata, 5:30) and UTC,
  // which has no transitions.
  const char* zones[] = {"America/New_York",  "Europe/Berlin",     "Asia/Kolkata",
                         "Australia/Sydney",  "Europe/Dublin",     "America/Nuuk",
                         "Africa/Casablanca", "America/Sao_Paulo", "Pacific/Apia",
                         "Asia/Tehran",       "Antarctica/Troll",  "UTC"};
  std::vector<std::pair<const char*, std::int64_t>> points;
  // Each step is 45 days plus 1 hour and 7 seconds, so the time of day drifts and the samples do
  // not all fall at the same hour.
  for (const char* z : zones) {
    // About 2,400 instants per zone from 1850 to 2150, at odd times of day.
    for (std::int64_t t = utc(1850, 1, 1) + 1234; t < utc(2150, 1, 1); t += 45 * 86400 + 3607) {
      points.emplace_back(z, t);
    }
  }
  std::string queries;
  for (const auto& [z, t] : points) queries += fmt::format("O\t{}\t{}\n", z, t);
  // One batch for all points starts Python once instead of once for each of the tens of thousands
  // of queries.
  auto lines = ask(queries);
  ASSERT_EQ(lines.size(), points.size());
  std::map<std::string, std::shared_ptr<const Zone>> loaded;
  int mismatches = 0;
  // Stops after ten mismatches, as one wrong rule could otherwise print thousands of failures.
  for (std::size_t i = 0; i < points.size() && mismatches < 10; ++i) {
    // A reference into the map, so the assignment below fills the cache and a zone file is loaded
    // once for all its points.
    auto& zp = loaded[points[i].first];
    if (!zp) zp = zone(points[i].first);
    const std::string ours = std::to_string(zp->OffsetAt(points[i].second));
    if (ours != lines[i]) ++mismatches;
    EXPECT_EQ(ours, lines[i]) << points[i].first << " at " << points[i].second;
  }
}

TEST(CronZone, LocalFollowsTzVariable) {
  const char* saved = std::getenv("TZ");
  // The text is copied because the setenv calls below may invalidate the pointer that getenv
  // returned.
  const std::string old = saved ? saved : "";
  struct Case {
    const char* tz;
    const char* name;
    int offset_at_july_2024;
  };
  // A leading colon is not part of the zone's name. POSIX rules count hours west of Greenwich as
  // positive, so "<-03>3" is -3 * 3600 = -10800, and CET-1CEST is two hours ahead in July, 7200.
  // An empty or unknown value gives UTC.
  const Case cases[] = {
      {"Asia/Kolkata", "Asia/Kolkata", 19800},
      {":Europe/Berlin", "Europe/Berlin", 7200},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3", 7200},
      {"<-03>3", "<-03>3", -10800},
      {"", "UTC", 0},
      {"No/Such_Zone", "UTC", 0},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);  // no other thread runs here: every runner is joined
    auto z = Zone::Local();
    EXPECT_EQ(z->Name(), c.name) << c.tz;
    EXPECT_EQ(z->OffsetAt(utc(2024, 7, 1)), c.offset_at_july_2024) << c.tz;
  }
  // From here the old pointer only tells whether TZ was set; an unset variable must be removed
  // again, not left empty.
  if (saved) {
    setenv("TZ", old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}

TEST(CronZone, DamagedTZifIsRejectedNotTrusted) {
  const std::string berlin = testing::ReadFile("/usr/share/zoneinfo/Europe/Berlin");
  // ReadFile gives "" for a file it cannot read, and the truncation loop would then check nothing
  // and pass.
  ASSERT_GT(berlin.size(), 100u);
  // The text is longer than the 44 bytes of a TZif header, so it has to be refused for its content
  // and not for its length.
  auto garbage = Zone::FromTZif("x", "not a zone file at all, but long enough for a header....");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.Err().Text(), "invalid time zone file for \"x\": bad header");
  // Every truncation short of the footer's end must fail cleanly (ASan
  // watches the reads).
  for (std::size_t n = 0; n + 1 < berlin.size(); n += 7) {
    EXPECT_FALSE(Zone::FromTZif("Europe/Berlin", std::string_view(berlin).substr(0, n))) << n;
  }
  // The uncut file must load, which shows that the refusals above come from the cutting.
  EXPECT_TRUE(Zone::FromTZif("Europe/Berlin", berlin));
}

// ---- Mgr ----

class FakeClock {
 public:
  // The time is kept in nanoseconds in an atomic, because the manager may read it from its own
  // thread while a test sets it.
  explicit FakeClock(std::int64_t unix) : ns_(unix * 1'000'000'000) {}
  Clock Fn() {
    // The function captures this, so the clock must outlive every manager that uses it. As a
    // fixture member it does: the managers are locals of the test bodies.
    return [this] { return TimePoint(std::chrono::nanoseconds(ns_.load())); };
  }
  // Changing the time wakes nobody; the tests call Wake afterwards so that the manager looks at
  // the clock again.
  void Set(std::int64_t unix) { ns_ = unix * 1'000'000'000; }
  std::int64_t Now() const { return ns_.load() / 1'000'000'000; }

 private:
  std::atomic<std::int64_t> ns_;
};

// Waits (bounded by a real-time deadline, never asserted on) for `pred`.
template <class Pred>
bool eventually(Pred pred) {
  // The deadline uses the real steady clock, since the fake one stands still while a test waits.
  // The predicate is tried first, so a condition that already holds returns at once.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class LineSink : public Sink {
 public:
  void Write(std::string_view line) override {
    // Lines can arrive from a job's thread while the test searches them, so both methods take the
    // lock.
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  }
  bool Contains(std::string_view needle) {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class MgrTest : public ::testing::Test {
 protected:
  FakeClock clock_{utc(2024, 6, 1, 0, 0) + 30};
};

TEST_F(MgrTest, RegisteringANameAgainReplacesItsJob) {
  Mgr m({}, clock_.Fn(), Zone::Utc());
  // Register returns an Error that is true on failure, so ASSERT_FALSE means that the job was
  // accepted.
  ASSERT_FALSE(m.Register("fwcheck", "0 3 * * *", [] {}));
  ASSERT_FALSE(m.Register("fwcheck", "*/5 * * * *", [] {}));
  auto entries = m.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "fwcheck");
  EXPECT_EQ(entries[0].spec, "*/5 * * * *");
  EXPECT_EQ(entries[0].next, at(utc(2024, 6, 1, 0, 5)));
}

TEST_F(MgrTest, BadExpressionLeavesNoJobUnderTheName) {
  Mgr m({}, clock_.Fn(), Zone::Utc());
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty spec string"},
      {"0 3 * *", "expected exactly 5 fields, found 4: \"0 3 * *\""},
      {"@every soon", "invalid @every duration \"soon\": time: invalid duration \"soon\""},
  };
  for (const auto& [expr, want] : cases) {
    // Both jobs are registered again in each round, because the bad expression removes fwcheck.
    // For "other" this replaces the entry from the round before, so the count stays at one.
    ASSERT_FALSE(m.Register("fwcheck", "0 3 * * *", [] {}));
    ASSERT_FALSE(m.Register("other", "0 4 * * *", [] {}));
    Error err = m.Register("fwcheck", expr, [] {});
    EXPECT_EQ(err.Text(), want) << expr;
    auto entries = m.Entries();
    ASSERT_EQ(entries.size(), 1u) << expr;
    EXPECT_EQ(entries[0].name, "other");
  }
}

TEST_F(MgrTest, UnregisterOfAnUnknownNameDoesNothing) {
  Mgr m({}, clock_.Fn(), Zone::Utc());
  // Tried on an empty manager here and again below with a job present, which must survive.
  m.Unregister("never");
  ASSERT_FALSE(m.Register("recovery", "@daily", [] {}));
  m.Unregister("never");
  ASSERT_EQ(m.Entries().size(), 1u);
  m.Unregister("recovery");
  EXPECT_TRUE(m.Entries().empty());
}

TEST_F(MgrTest, JobsFireAtTheirTimes) {
  // 03:00 local: Berlin is UTC+2 in June, so 01:00 UTC.
  Mgr m({}, clock_.Fn(), zone("Europe/Berlin"));
  std::atomic<int> every{0}, nightly{0};
  ASSERT_FALSE(m.Register("analyticsCron", "@every 1m", [&] { ++every; }));
  ASSERT_FALSE(m.Register("fwcheck", "0 3 * * *", [&] { ++nightly; }));
  // An unknown name gives an empty optional, so a comparison with a time fails instead of reading
  // a missing entry.
  auto next = [&](const std::string& name) {
    for (const auto& e : m.Entries()) {
      if (e.name == name) return e.next;
    }
    return std::optional<TimePoint>();
  };
  const std::int64_t t0 = clock_.Now();
  EXPECT_EQ(next("analyticsCron"), at(t0 + 60));
  EXPECT_EQ(next("fwcheck"), at(utc(2024, 6, 1, 1, 0)));

  // One minute per pass, with a wait before the clock moves on, ties each step to one run:
  // 00:01:30, 00:02:30 and 00:03:30. The run after those is due at 00:04:30, which is t0 + 240.
  for (int i = 1; i <= 3; ++i) {
    clock_.Set(t0 + 60 * i);
    m.Wake();
    ASSERT_TRUE(eventually([&] { return every.load() == i; })) << i;
  }
  EXPECT_EQ(next("analyticsCron"), at(t0 + 240));
  EXPECT_EQ(nightly.load(), 0);

  // The jump from 00:03:30 to 01:00 makes analyticsCron due as well, so its counter is not
  // compared again after this point.
  clock_.Set(utc(2024, 6, 1, 1, 0));
  m.Wake();
  ASSERT_TRUE(eventually([&] { return nightly.load() == 1; }));
  EXPECT_EQ(next("fwcheck"), at(utc(2024, 6, 2, 1, 0)));
  // The counters were declared after m and are destroyed before it, so running jobs have to end
  // here while the references they captured are still valid.
  m.Stop();
}

TEST_F(MgrTest, ThrowingJobIsLoggedAndSchedulingGoesOn) {
  auto sink = std::make_shared<LineSink>();
  auto log =
      std::make_shared<Logger>("cron", Level::Info, std::vector<std::shared_ptr<Sink>>{sink});
  Mgr m(log, clock_.Fn(), Zone::Utc());
  std::atomic<int> ok{0};
  ASSERT_FALSE(m.Register("boom", "@every 1s", [] { throw std::runtime_error("kaput"); }));
  ASSERT_FALSE(m.Register("ok", "@every 1s", [&] { ++ok; }));
  // Both jobs are due in both rounds. The second round shows that the exception of the first ended
  // neither the process nor the scheduling.
  for (int i = 1; i <= 2; ++i) {
    clock_.Set(clock_.Now() + 1);
    m.Wake();
    ASSERT_TRUE(eventually([&] { return ok.load() == i; }));
  }
  // Polled because the log line comes from another thread and may be written after the other job
  // has counted its run.
  EXPECT_TRUE(
      eventually([&] { return sink->Contains("[error] cron - cron: job boom failed: kaput"); }));
}

TEST_F(MgrTest, OverlappingRunsStartBesideEachOtherAndStopWaitsForThem) {
  Mgr m({}, clock_.Fn(), Zone::Utc());
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> started{0}, finished{0};
  // A run counts itself as started and then blocks on the gate, which lets the test hold several
  // runs open at once.
  ASSERT_FALSE(m.Register("recovery", "@every 1m", [&] {
    ++started;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
    ++finished;
  }));
  // The second run falls due while the first is still blocked, so started can reach 2 only if runs
  // do not wait for each other.
  for (int i = 1; i <= 2; ++i) {
    clock_.Set(clock_.Now() + 60);
    m.Wake();
    ASSERT_TRUE(eventually([&] { return started.load() == i; }));
  }
  EXPECT_EQ(finished.load(), 0);
  // Stop blocks the test thread until the runs end, so the gate has to be opened from another one.
  // The short sleep gives Stop time to begin waiting first.
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  });
  m.Stop();
  EXPECT_EQ(finished.load(), 2);  // Stop returned only after both runs ended
  // The thread uses mu, cv and open, so it is joined before they go out of scope; destroying a
  // thread that is still joinable would end the process.
  opener.join();
  m.Stop();  // idempotent
}

TEST_F(MgrTest, StartsAndStopsRepeatedly) {
  // The clock carries on from round to round, so each new manager schedules its job from the
  // current fake time and one more second makes it due.
  for (int i = 0; i < 20; ++i) {
    Mgr m({}, clock_.Fn(), Zone::Utc());
    std::atomic<int> runs{0};
    ASSERT_FALSE(m.Register("analyticsCron", "@every 1s", [&] { ++runs; }));
    clock_.Set(clock_.Now() + 1);
    m.Wake();
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  }  // the destructor stops and joins
}

}  // namespace
}  // namespace tavri::toolkit::cron
