/*
 * Compiles a cron expression into a Schedule that answers one question: the first due time
 * strictly after a given instant. Parse strips an optional time zone prefix, then hands "@" forms
 * to parseDescriptor and the rest to parseFields. FieldParser turns each of the five fields into a
 * 64-bit mask in which bit v means value v is allowed. SpecSchedule searches local calendar time
 * against those masks and converts a hit back through the zone, while EverySchedule just adds
 * seconds. Both keep their data unchanged after construction, so Next depends only on its argument
 * and the zone.
 */
#include "toolkit/cron/schedule.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "toolkit/duration.hpp"
#include "toolkit/quote.hpp"

namespace tavri::toolkit::cron {
namespace {

using std::int64_t;

constexpr std::string_view kBlanks = " \t";

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Rounds down where / rounds toward zero, which matters before 1970: floorDiv(-1, 60) is -1, while
// -1 / 60 is 0.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int64_t floorSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Unix seconds as a time point; nullopt past system_clock's range (year 2262).
std::optional<TimePoint> fromSeconds(int64_t s) {
  constexpr int64_t kMax =
      std::chrono::duration_cast<std::chrono::seconds>(TimePoint::max().time_since_epoch()).count();
  if (s > kMax) return std::nullopt;
  return TimePoint(std::chrono::seconds(s));
}

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDayNames = {"sun", "mon", "tue", "wed",
                                                       "thu", "fri", "sat"};

// What one field accepts. name_base is the value of the first name, so "jan" with base 1 means 1
// and "sun" with base 0 means 0; `day` marks the fields that may use "?".
struct FieldSpec {
  std::string_view name;
  int min, max;
  int star_max;  // "*" in the weekday field covers 0-6 (7 is only an alias)
  const std::string_view* names = nullptr;
  int name_count = 0;
  int name_base = 0;
  std::string_view name_kind;
  bool day = false;
};

// The order is that of the expression, and SpecSchedule uses the same indexes: 0 minute, 1 hour, 2
// day of month, 3 month, 4 day of week.
const FieldSpec kFields[5] = {
    {"minute", 0, 59, 59, nullptr, 0, 0, {}, false},
    {"hour", 0, 23, 23, nullptr, 0, 0, {}, false},
    {"day of month", 1, 31, 31, nullptr, 0, 0, {}, true},
    {"month", 1, 12, 12, kMonthNames.data(), 12, 1, "month name", false},
    {"day of week", 0, 7, 6, kDayNames.data(), 7, 0, "weekday name", true},
};

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A whole number, or INT64_MAX-ish when it has too many digits to matter.
int64_t toNumber(std::string_view s) {
  if (s.size() > 12) return INT64_MAX;
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

class FieldParser {
 public:
  FieldParser(const FieldSpec& spec, std::string_view field) : spec_(spec), field_(field) {}

  // Merges the comma-separated items by OR, so duplicates and overlaps do no harm: "1-3,2" sets
  // bits 1, 2 and 3. A trailing comma leaves an empty last item, which parseItem refuses.
  Result<std::uint64_t> Parse() {
    std::uint64_t bits = 0;
    std::size_t pos = 0;
    while (true) {
      const auto comma = field_.find(',', pos);
      const auto item = field_.substr(pos, comma == std::string_view::npos ? comma : comma - pos);
      auto r = parseItem(item);
      if (!r) return r.Err();
      bits |= *r;
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
    // max is 7 in the weekday field alone, so this test picks it out. "5-7" sets bits 5, 6 and 7
    // and leaves 5, 6 and 0.
    if (spec_.max == 7 && (bits & (1ull << 7))) bits = (bits & ~(1ull << 7)) | 1ull;  // 7 = Sunday
    return bits;
  }

 private:
  Error fail(std::string_view detail) const {
    return Errorf("invalid {} field {}: {}", spec_.name, Quote(field_), detail);
  }

  // -1 stands for no match, as digits can't produce a negative number. Names must match in full
  // apart from case, so in the weekday field "mon" and "MON" give 1 but "monday" is refused.
  Result<int> value(std::string_view tok) const {
    int64_t v = -1;
    if (allDigits(tok)) {
      v = toNumber(tok);
    } else {
      for (int i = 0; i < spec_.name_count; ++i) {
        if (equalFold(tok, spec_.names[i])) v = spec_.name_base + i;
      }
      if (v < 0) {
        if (spec_.name_count == 0) return fail(fmt::format("{} is not a number", Quote(tok)));
        return fail(fmt::format("{} is not a number or {}", Quote(tok), spec_.name_kind));
      }
    }
    if (v < spec_.min || v > spec_.max) {
      return fail(fmt::format("{} is out of range {}-{}", tok, spec_.min, spec_.max));
    }
    return static_cast<int>(v);
  }

  Result<std::uint64_t> parseItem(std::string_view item) const {
    if (item.empty()) return fail("empty list item");
    const auto slash = item.find('/');
    const std::string_view range = item.substr(0, slash);
    std::string_view step_text;
    if (slash != std::string_view::npos) {
      step_text = item.substr(slash + 1);
      if (step_text.find('/') != std::string_view::npos) {
        return fail(fmt::format("malformed step {}", Quote(item)));
      }
    }
    int lo = 0, hi = 0;
    if (range == "*" || range == "?") {
      if (range == "?" && !spec_.day) return fail("\"?\" is only allowed in the day fields");
      lo = spec_.min;
      hi = spec_.star_max;
    } else {
      const auto dash = range.find('-');
      if (dash != std::string_view::npos && (dash == 0 || dash + 1 == range.size() ||
                                             range.find('-', dash + 1) != std::string_view::npos)) {
        return fail(fmt::format("malformed range {}", Quote(range)));
      }
      auto a = value(range.substr(0, dash));
      if (!a) return a.Err();
      lo = hi = *a;
      if (dash != std::string_view::npos) {
        auto b = value(range.substr(dash + 1));
        if (!b) return b.Err();
        hi = *b;
        // An end of 0 is Sunday closing the week: "fri-sun" is 5-0, read as 5-7, and Parse then
        // folds 7 onto 0. With lo at 0, "sun-sun" stays a single day.
        if (spec_.max == 7 && hi == 0 && lo > 0) hi = 7;  // "fri-sun"
        if (lo > hi) return fail(fmt::format("range start {} is after end {}", lo, hi));
      } else if (slash != std::string_view::npos) {
        hi = spec_.max;  // "a/n" means a-max/n
      }
    }
    int64_t step = 1;
    if (slash != std::string_view::npos) {
      if (!allDigits(step_text))
        return fail(fmt::format("step {} is not a number", Quote(step_text)));
      step = toNumber(step_text);
      if (step < 1) return fail("step must be at least 1");
      step = std::min<int64_t>(step, 64);  // any step past the range keeps only its start
    }
    std::uint64_t bits = 0;
    for (int64_t v = lo; v <= hi; v += step) bits |= 1ull << v;
    return bits;
  }

  const FieldSpec& spec_;
  std::string_view field_;
};

class SpecSchedule : public Schedule {
 public:
  SpecSchedule(std::array<std::uint64_t, 5> bits, bool day_or, std::shared_ptr<const Zone> zone)
      : bits_(bits), day_or_(day_or), zone_(std::move(zone)) {}

  std::optional<TimePoint> Next(TimePoint after) const override {
    const int64_t after_s = floorSeconds(after);
    const int64_t local = after_s + zone_->OffsetAt(after_s);
    // Start at the next full minute, even when `after` is exactly on one: 10:07:30 and 10:07:00
    // both give 10:08. This keeps a time just served from being returned again.
    int64_t start = floorDiv(local, 60) * 60 + 60;
    // Each pass skips one nonexistent or already-passed wall-clock minute;
    // a zone's largest jump (a skipped day) bounds how many there can be.
    for (int guard = 0; guard < 4 * 1440; ++guard) {
      auto m = nextLocal(start);
      if (!m) return std::nullopt;
      const auto at = zone_->FromLocal(*m);
      // A count of 0 is a wall-clock time the zone skips. A daily 02:30 that falls in such a gap
      // isn't moved; the search goes on to 02:30 the next day.
      if (at.count > 0) {
        const auto t = fromSeconds(at.at[0]);
        if (!t) return std::nullopt;
        // When a clock change repeats an hour, a candidate's first instant may lie at or before
        // `after`, so it is passed over.
        if (*t > after) return t;
      }
      start = *m + 60;
    }
    return std::nullopt;
  }

 private:
  bool has(int field, unsigned v) const { return (bits_[field] >> v) & 1u; }

  bool dayMatches(const Civil& c, int64_t days) const {
    const bool dom = has(2, c.d);
    const bool dow = has(4, static_cast<unsigned>(WeekdayFromDays(days)));
    return day_or_ ? (dom || dow) : (dom && dow);
  }

  // The first matching local wall-clock minute at or after `start`.
  std::optional<int64_t> nextLocal(int64_t start) const {
    int64_t days = floorDiv(start, 86400);
    const int64_t secs = start - days * 86400;
    unsigned h = static_cast<unsigned>(secs / 3600), mi = static_cast<unsigned>(secs % 3600 / 60);
    Civil c = CivilFromDays(days);
    // The calendar repeats every 400 years: nothing in that span means never.
    const int64_t last_year = c.y + 400;
    // Clears the time first, because the search must begin at midnight of the new day. `days` is
    // left stale here and recomputed in the next pass of the loop.
    auto nextDay = [&] {
      h = mi = 0;
      if (++c.d > static_cast<unsigned>(DaysInMonth(c.y, c.m))) {
        c.d = 1;
        if (++c.m > 12) c.m = 1, ++c.y;
      }
    };
    // Goes from the coarsest unit to the finest. A mismatch advances that unit, resets the smaller
    // ones and starts over, since a carry can change the day or month. For "30 4 1 1 *" from 10
    // March 12:00, whole months are skipped to 1 January 00:00, then hours to 4 and minutes to 30.
    // "0 0 30 2 *" finds no day and runs out after last_year.
    while (c.y <= last_year) {
      if (!has(3, c.m)) {
        h = mi = 0;
        c.d = 1;
        if (++c.m > 12) c.m = 1, ++c.y;
        continue;
      }
      days = DaysFromCivil(c.y, c.m, c.d);
      if (!dayMatches(c, days)) {
        nextDay();
        continue;
      }
      if (!has(1, h)) {
        mi = 0;
        if (++h > 23) nextDay();
        continue;
      }
      if (!has(0, mi)) {
        if (++mi > 59) {
          mi = 0;
          if (++h > 23) nextDay();
        }
        continue;
      }
      return days * 86400 + h * 3600 + mi * 60;
    }
    return std::nullopt;
  }

  std::array<std::uint64_t, 5> bits_;
  bool day_or_;
  std::shared_ptr<const Zone> zone_;
};

class EverySchedule : public Schedule {
 public:
  // Needs at least 1 second, which parseDescriptor sees to. With 0, Next could return a time not
  // later than `after`.
  explicit EverySchedule(int64_t seconds) : seconds_(seconds) {}
  std::optional<TimePoint> Next(TimePoint after) const override {
    // Drops the fraction, so 10:00:00.7 plus 5 s gives 10:00:05. The interval counts from `after`,
    // not from a clock boundary.
    const int64_t base = floorSeconds(after);
    if (base > INT64_MAX - seconds_) return std::nullopt;
    return fromSeconds(base + seconds_);
  }

 private:
  int64_t seconds_;
};

Result<std::shared_ptr<const Schedule>> parseFields(std::string_view spec,
                                                    std::shared_ptr<const Zone> zone) {
  std::vector<std::string_view> fields;
  for (std::size_t pos = spec.find_first_not_of(kBlanks); pos != std::string_view::npos;) {
    const auto end = spec.find_first_of(kBlanks, pos);
    fields.push_back(spec.substr(pos, end == std::string_view::npos ? end : end - pos));
    pos = end == std::string_view::npos ? end : spec.find_first_not_of(kBlanks, end);
  }
  // Runs of blanks act as one separator, so the count is of real fields. An expression with an
  // extra seconds or year field is refused, not reinterpreted.
  if (fields.size() != 5) {
    return Errorf("expected exactly 5 fields, found {}: {}", fields.size(), Quote(spec));
  }
  std::array<std::uint64_t, 5> bits{};
  for (int i = 0; i < 5; ++i) {
    auto r = FieldParser(kFields[i], fields[i]).Parse();
    if (!r) return r.Err();
    bits[i] = *r;
  }
  // Classic cron: when both day fields are restricted a day matching either
  // one is due; a field starting with "*" or "?" (even "*/2") is unrestricted.
  auto unrestricted = [](std::string_view f) { return f.front() == '*' || f.front() == '?'; };
  const bool day_or = !unrestricted(fields[2]) && !unrestricted(fields[4]);
  return std::shared_ptr<const Schedule>(
      std::make_shared<SpecSchedule>(bits, day_or, std::move(zone)));
}

struct Descriptor {
  std::string_view name;
  std::string_view fields;
};
constexpr Descriptor kDescriptors[] = {
    {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@midnight", "0 0 * * *"},
    {"@hourly", "0 * * * *"},
};

Result<std::shared_ptr<const Schedule>> parseDescriptor(std::string_view spec,
                                                        std::shared_ptr<const Zone> zone) {
  constexpr std::string_view kEvery = "@every";
  // A blank or the end must follow, so "@everyday" isn't taken as "@every" and ends as an unknown
  // descriptor. The zone plays no part in this branch.
  if (spec.size() >= kEvery.size() && equalFold(spec.substr(0, kEvery.size()), kEvery) &&
      (spec.size() == kEvery.size() ||
       kBlanks.find(spec[kEvery.size()]) != std::string_view::npos)) {
    const std::string_view text = trim(spec.substr(kEvery.size()));
    auto d = ParseDuration(text);
    if (!d) return Errorf("invalid @every duration {}: {}", Quote(text), d.Err());
    if (d->count() <= 0) return Errorf("invalid @every duration {}: must be positive", Quote(text));
    // Whole seconds, at least one: a sub-second delay would spin the runner.
    const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
    return std::shared_ptr<const Schedule>(std::make_shared<EverySchedule>(secs < 1 ? 1 : secs));
  }
  for (const auto& desc : kDescriptors) {
    if (equalFold(spec, desc.name)) return parseFields(desc.fields, std::move(zone));
  }
  return Errorf("unknown descriptor {}", Quote(spec));
}

}  // namespace

Result<std::shared_ptr<const Schedule>> Parse(std::string_view expr,
                                              std::shared_ptr<const Zone> zone) {
  std::string_view spec = trim(expr);
  if (spec.empty()) return Error::New("empty spec string");
  for (std::string_view prefix : {std::string_view("CRON_TZ="), std::string_view("TZ=")}) {
    if (spec.substr(0, prefix.size()) != prefix) continue;
    spec.remove_prefix(prefix.size());
    const auto blank = spec.find_first_of(kBlanks);
    const std::string_view name = spec.substr(0, blank);
    if (name.empty()) return Errorf("missing time zone name in {}", Quote(trim(expr)));
    auto loaded = Zone::Load(name);
    if (!loaded) return loaded.Err();
    // The prefix beats the caller's zone: "CRON_TZ=Europe/Paris 0 6 * * *" is 06:00 in Paris
    // wherever the service runs.
    zone = *loaded;
    spec = blank == std::string_view::npos ? std::string_view() : trim(spec.substr(blank));
    if (spec.empty()) return Error::New("empty spec string");
    break;
  }
  if (!zone) zone = Zone::Local();
  if (spec.front() == '@') return parseDescriptor(spec, std::move(zone));
  return parseFields(spec, std::move(zone));
}

}  // namespace tavri::toolkit::cron
