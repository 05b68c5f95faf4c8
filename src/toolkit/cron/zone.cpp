/*
 * Turns TZif bytes or a POSIX TZ string into an immutable Zone and answers offset queries in both
 * directions. Load and Local read a file and hand its bytes to FromTZif, which builds the
 * transition table and gives the footer to RuleParser; FromPosix uses the parser alone. OffsetAt
 * then chooses between the initial offset, the table and the rule by where the instant falls, and
 * FromLocal inverts it by testing candidate offsets. Rule dates rest on the civil-day functions,
 * which count days from 1970-01-01. Parse failures are returned as errors, except in Local, which
 * falls back to UTC.
 */
#include "toolkit/cron/zone.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "toolkit/quote.hpp"

namespace tavri::toolkit::cron {

// ---- calendar (Howard Hinnant's civil-day algorithms) ----

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day comes last; January and February belong to
  // the year before. For 1970-01-01 this gives y = 1969, era = 4, yoe = 369, doy = 306 and doe =
  // 135080, and 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Subtracting 399 first turns truncating division into flooring, so yoe stays within 0 to 399
  // for negative years too: y = -1 gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // (153 * k + 2) / 5 is the number of days before the k-th month after March: 31 for April (k =
  // 1), 61 for May (k = 2).
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365. Day 1460 is the leap day that
  // ends the fourth year, and (1460 - 1) / 365 = 3 keeps it there, where 1460 / 365 would already
  // give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

int WeekdayFromDays(std::int64_t z) {
  // Day 0 was a Thursday, hence the 4. The second branch keeps the result within 0 to 6 for
  // earlier days: z = -5 gives 0 + 6, a Saturday.
  return static_cast<int>(z >= -4 ? (z + 4) % 7 : (z + 5) % 7 + 6);
}

namespace {
bool isLeap(std::int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  // C++ division truncates toward zero, which would put the second before the epoch on day 0; with
  // the correction floorDiv(-1, 86400) is -1.
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
}  // namespace

int DaysInMonth(std::int64_t y, unsigned m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table unchecked.
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// ---- POSIX TZ rule ("EST5EDT,M3.2.0,M11.1.0") ----

namespace {

// Recursive-descent parser with one cursor, i_, over borrowed text. A helper that fails may
// already have moved the cursor, so Parse gives up at the first failure instead of trying another
// form. Zone abbreviations are checked but not kept.
class RuleParser {
 public:
  explicit RuleParser(std::string_view s) : s_(s) {}

  std::optional<Zone::Rule> Parse() {
    Zone::Rule r;
    if (!name()) return std::nullopt;
    auto std_west = offset();
    if (!std_west) return std::nullopt;
    // POSIX writes offsets as positive west of Greenwich while Rule stores seconds east, so "EST5"
    // parses as 18000 and is stored as -18000.
    r.std_off = -*std_west;
    if (done()) return r;
    if (!name()) return std::nullopt;
    r.has_dst = true;
    // Without an explicit offset, daylight time is one hour ahead of standard time: "EST5EDT"
    // gives -14400.
    r.dst_off = r.std_off + 3600;
    if (!done() && peek() != ',') {
      auto dst_west = offset();
      if (!dst_west) return std::nullopt;
      r.dst_off = -*dst_west;
    }
    if (done()) {  // POSIX leaves the default rule to the implementation; glibc uses the US one.
      // These are the dates that M3.2.0 and M11.1.0 would produce, both at 02:00 on the clock then
      // in force.
      r.start = {Zone::RuleDate::kMonthWeekDay, 3, 2, 0, 7200};
      r.end = {Zone::RuleDate::kMonthWeekDay, 11, 1, 0, 7200};
      return r;
    }
    if (!eat(',')) return std::nullopt;
    auto start = date();
    if (!start || !eat(',')) return std::nullopt;
    auto end = date();
    // Leftover characters reject the whole rule, so a typo after a valid prefix is not silently
    // ignored.
    if (!end || !done()) return std::nullopt;
    r.start = *start;
    r.end = *end;
    return r;
  }

 private:
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  static bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  bool name() {
    if (eat('<')) {
      auto close = s_.find('>', i_);
      // The quoted form admits digits and signs, as in "<+03>-3"; only an empty or unclosed name
      // fails.
      if (close == std::string_view::npos || close == i_) return false;
      i_ = close + 1;
      return true;
    }
    std::size_t start = i_;
    while (isAlpha(peek())) ++i_;
    return i_ - start >= 3;
  }

  std::optional<int> number(int max) {
    if (!isDigit(peek())) return std::nullopt;
    int v = 0;
    while (isDigit(peek())) {
      v = v * 10 + (s_[i_++] - '0');
      // Testing after each digit keeps v small, so a long run of digits is refused before it can
      // overflow.
      if (v > max) return std::nullopt;
    }
    return v;
  }

  // [+-]hh[:mm[:ss]] in seconds; hours up to 167 (the RFC 8536 extension).
  std::optional<int> offset() {
    int sign = 1;
    if (eat('-')) {
      sign = -1;
    } else {
      eat('+');
    }
    auto h = number(167);
    if (!h) return std::nullopt;
    int secs = *h * 3600;
    if (eat(':')) {
      auto m = number(59);
      if (!m) return std::nullopt;
      secs += *m * 60;
      if (eat(':')) {
        auto s = number(59);
        if (!s) return std::nullopt;
        secs += *s;
      }
    }
    // The sign covers the whole sum: "-5:30" is -(18000 + 1800) = -19800.
    return sign * secs;
  }

  std::optional<Zone::RuleDate> date() {
    Zone::RuleDate d;
    if (eat('J')) {
      // The J form runs from 1 to 365 and does not count 29 February; the bare number below starts
      // at 0 and does count it.
      auto n = number(365);
      if (!n || *n < 1) return std::nullopt;
      d.kind = Zone::RuleDate::kJulian1;
      d.day = *n;
    } else if (eat('M')) {
      auto m = number(12);
      if (!m || *m < 1 || !eat('.')) return std::nullopt;
      auto w = number(5);
      if (!w || *w < 1 || !eat('.')) return std::nullopt;
      auto wd = number(6);
      if (!wd) return std::nullopt;
      d.kind = Zone::RuleDate::kMonthWeekDay;
      d.month = *m;
      d.week = *w;
      d.day = *wd;
    } else {
      auto n = number(365);
      if (!n) return std::nullopt;
      d.kind = Zone::RuleDate::kJulian0;
      d.day = *n;
    }
    // Without a "/" part the default of 7200 seconds stays. "M10.5.0/3" sets 10800, and a negative
    // or multi-day time is accepted because offset() reads it.
    if (eat('/')) {
      auto t = offset();
      if (!t) return std::nullopt;
      d.time = *t;
    }
    return d;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Local seconds (since the local epoch) at which the rule date `d` happens in year `y`.
std::int64_t ruleLocal(std::int64_t y, const Zone::RuleDate& d) {
  const std::int64_t jan1 = DaysFromCivil(y, 1, 1);
  std::int64_t day = 0;
  switch (d.kind) {
    case Zone::RuleDate::kJulian1:
      // Day 60 has to be 1 March in every year. In a common year that is jan1 + 59; a leap year
      // needs one more from there on.
      day = jan1 + d.day - 1 + (isLeap(y) && d.day >= 60 ? 1 : 0);
      break;
    case Zone::RuleDate::kJulian0:
      day = jan1 + d.day;
      break;
    case Zone::RuleDate::kMonthWeekDay: {
      const std::int64_t first = DaysFromCivil(y, static_cast<unsigned>(d.month), 1);
      // Finds the first such weekday, then adds whole weeks. For M3.2.0 in 2024, 1 March is a
      // Friday (5), so the offset is 2 + 7 = 9, which is 10 March. Week 5 means the last one:
      // M10.5.0 in 2024 starts at 5 + 28 = 33 and the loop brings it back to 26, which is 27
      // October.
      int offset = (d.day - WeekdayFromDays(first) + 7) % 7 + (d.week - 1) * 7;
      while (offset >= DaysInMonth(y, static_cast<unsigned>(d.month))) offset -= 7;
      day = first + offset;
      break;
    }
  }
  return day * 86400 + d.time;
}

// ---- TZif ----

class Reader {
 public:
  // Big-endian cursor over borrowed bytes. Be and Seek do no bounds checks, so callers establish
  // the length with Has first.
  explicit Reader(std::string_view b) : b_(b) {}
  // Comparing the remaining length, rather than pos_ + n, keeps a huge n from wrapping around.
  bool Has(std::size_t n) const { return pos_ <= b_.size() && b_.size() - pos_ >= n; }
  std::size_t Pos() const { return pos_; }
  void Seek(std::size_t p) { pos_ = p; }
  std::uint64_t Be(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(b_[pos_++]);
    return v;
  }
  std::int64_t BeSigned(int bytes) {
    std::uint64_t v = Be(bytes);
    // Narrowing to 32 bits first restores the sign: 0xFFFFFFFF becomes -1, not 4294967295.
    if (bytes == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return static_cast<std::int64_t>(v);
  }
  std::string_view Rest() const { return b_.substr(std::min(pos_, b_.size())); }

 private:
  std::string_view b_;
  std::size_t pos_ = 0;
};

struct Header {
  char version;
  std::uint64_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;
  std::uint64_t DataSize(int time_size) const {
    // Sums the block's arrays: transition times, one type index per transition, 6-byte type
    // records, abbreviation characters, leap-second records and the two indicator arrays. The
    // counts come from 32-bit fields, so the 64-bit sum cannot wrap.
    return timecnt * time_size + timecnt + typecnt * 6 + charcnt + leapcnt * (time_size + 4) +
           isstdcnt + isutcnt;
  }
};

std::optional<Header> readHeader(Reader& r) {
  // 44 bytes are the magic (4), the version (1), reserved space (15) and six 4-byte counts.
  if (!r.Has(44) || r.Rest().substr(0, 4) != "TZif") return std::nullopt;
  Header h;
  r.Seek(r.Pos() + 4);
  h.version = static_cast<char>(r.Be(1));
  r.Seek(r.Pos() + 15);
  h.isutcnt = r.Be(4);
  h.isstdcnt = r.Be(4);
  h.leapcnt = r.Be(4);
  h.timecnt = r.Be(4);
  h.typecnt = r.Be(4);
  h.charcnt = r.Be(4);
  // At least one type is needed because FromTZif reads offs[0]; 256 is as many as a one-byte index
  // can reach. The cap on timecnt bounds the vectors allocated from it.
  if (h.typecnt == 0 || h.typecnt > 256 || h.timecnt > (1u << 20)) return std::nullopt;
  return h;
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

constexpr const char* kZoneDir = "/usr/share/zoneinfo";

}  // namespace

Zone::Zone(std::string name, int initial_off, std::vector<Transition> transitions, bool has_rule,
           Rule rule)
    : name_(std::move(name)),
      initial_off_(initial_off),
      transitions_(std::move(transitions)),
      has_rule_(has_rule),
      rule_(rule) {}

Result<std::shared_ptr<const Zone>> Zone::FromTZif(std::string name, std::string_view bytes) {
  auto bad = [&](std::string_view why) {
    return Errorf("invalid time zone file for {}: {}", Quote(name), why);
  };
  Reader r(bytes);
  auto h = readHeader(r);
  if (!h) return bad("bad header");
  int time_size = 4;
  if (h->version >= '2') {
    // Skip the 32-bit block; the second header describes the 64-bit one.
    const std::uint64_t skip = h->DataSize(4);
    if (!r.Has(skip)) return bad("truncated");
    r.Seek(r.Pos() + skip);
    h = readHeader(r);
    if (!h) return bad("bad second header");
    time_size = 8;
  }
  // This one check covers the reads of the data block below, which follow the file's order: times,
  // type indexes, then type records.
  if (!r.Has(h->DataSize(time_size))) return bad("truncated");

  std::vector<std::int64_t> times(h->timecnt);
  for (auto& t : times) t = r.BeSigned(time_size);
  std::vector<std::uint8_t> idx(h->timecnt);
  for (auto& i : idx) {
    i = static_cast<std::uint8_t>(r.Be(1));
    if (i >= h->typecnt) return bad("transition type out of range");
  }
  std::vector<int> offs(h->typecnt);
  for (auto& o : offs) {
    o = static_cast<int>(r.BeSigned(4));
    r.Seek(r.Pos() + 2);  // isdst, abbreviation index
    if (o < -26 * 3600 || o > 26 * 3600) return bad("offset out of range");
  }
  // Steps over the remaining arrays so that Rest() starts exactly at the footer.
  r.Seek(r.Pos() + h->charcnt + h->leapcnt * (time_size + 4) + h->isstdcnt + h->isutcnt);

  std::vector<Transition> transitions;
  transitions.reserve(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    // OffsetAt does a binary search on these times, so they must rise strictly.
    if (i > 0 && times[i] <= times[i - 1]) return bad("transitions out of order");
    transitions.push_back({times[i], offs[idx[i]]});
  }

  bool has_rule = false;
  Rule rule;
  if (time_size == 8) {
    std::string_view rest = r.Rest();
    // The footer sits between two newlines. An empty one leaves has_rule false, and the last
    // transition's offset then holds indefinitely.
    if (rest.empty() || rest[0] != '\n') return bad("missing footer");
    auto end = rest.find('\n', 1);
    if (end == std::string_view::npos) return bad("unterminated footer");
    std::string_view footer = rest.substr(1, end - 1);
    if (!footer.empty()) {
      auto parsed = RuleParser(footer).Parse();
      if (!parsed) return bad(fmt::format("unsupported footer rule {}", Quote(footer)));
      has_rule = true;
      rule = *parsed;
    }
  }
  // The first type's offset serves instants before the first transition. The lambda bad refers to
  // name, so name may be moved from only here, after its last use.
  return std::shared_ptr<const Zone>(
      std::make_shared<Zone>(std::move(name), offs[0], std::move(transitions), has_rule, rule));
}

Result<std::shared_ptr<const Zone>> Zone::FromPosix(std::string name, std::string_view text) {
  auto parsed = RuleParser(text).Parse();
  if (!parsed) return Errorf("invalid POSIX time zone rule {}", Quote(text));
  // With no transitions and has_rule set, OffsetAt goes straight to the rule.
  return std::shared_ptr<const Zone>(std::make_shared<Zone>(
      std::move(name), parsed->std_off, std::vector<Transition>{}, true, *parsed));
}

Result<std::shared_ptr<const Zone>> Zone::Load(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) {
    return Errorf("invalid time zone name {}", Quote(name));
  }
  auto data = readFile(std::filesystem::path(kZoneDir) / std::string(name));
  if (!data) return Errorf("unknown time zone {}", Quote(name));
  return FromTZif(std::string(name), *data);
}

std::shared_ptr<const Zone> Zone::Utc() {
  // Built on the first call, with initialisation that the language makes thread-safe, then shared
  // by later callers.
  static const auto utc =
      std::make_shared<const Zone>("UTC", 0, std::vector<Transition>{}, false, Rule{});
  return utc;
}

std::shared_ptr<const Zone> Zone::Local() {
  if (const char* env = std::getenv("TZ")) {
    std::string_view tz(env);
    if (!tz.empty() && tz.front() == ':') tz.remove_prefix(1);
    if (tz.empty()) return Utc();
    if (tz.front() == '/') {  // glibc accepts an absolute file name
      if (auto data = readFile(std::string(tz))) {
        if (auto z = FromTZif(std::string(tz), *data)) return *z;
      }
      return Utc();
    }
    // The zone directory is tried before the POSIX syntax, so a string valid as both, such as
    // "EST5EDT", uses the file if there is one. A TZ value that fits neither gives UTC, not
    // /etc/localtime.
    if (auto z = Load(tz)) return *z;
    if (auto z = FromPosix(std::string(tz), tz)) return *z;
    return Utc();
  }
  auto data = readFile("/etc/localtime");
  if (!data) return Utc();
  // Name the zone after the link target when it points into the zone directory.
  std::string name = "Local";
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  // If /etc/localtime is a plain file, read_symlink sets ec and the name stays "Local". Otherwise
  // the 9 characters of "zoneinfo/" are skipped, leaving for example "Europe/Paris".
  if (auto pos = target.find("zoneinfo/"); !ec && pos != std::string::npos) {
    name = target.substr(pos + 9);
  }
  if (auto z = FromTZif(name, *data)) return *z;
  return Utc();
}

int Zone::ruleOffset(std::int64_t t) const {
  if (!rule_.has_dst) return rule_.std_off;
  const std::int64_t y = CivilFromDays(floorDiv(t + rule_.std_off, 86400)).y;
  // The start is given in standard time, the end in daylight time.
  const std::int64_t start = ruleLocal(y, rule_.start) - rule_.std_off;
  // For EST5EDT in 2024 the start is 02:00 + 5 h = 07:00 UTC on 10 March and the end is 02:00 + 4
  // h = 06:00 UTC on 3 November.
  const std::int64_t end = ruleLocal(y, rule_.end) - rule_.dst_off;
  // When the start falls after the end, as in the southern hemisphere, daylight time spans the new
  // year, so the test is for not being in the standard period. The start instant counts as
  // daylight time and the end instant as standard time.
  const bool dst = start < end ? (start <= t && t < end) : !(end <= t && t < start);
  return dst ? rule_.dst_off : rule_.std_off;
}

int Zone::OffsetAt(std::int64_t t) const {
  if (transitions_.empty()) return has_rule_ ? ruleOffset(t) : initial_off_;
  if (t < transitions_.front().at) return initial_off_;
  if (has_rule_ && t >= transitions_.back().at) return ruleOffset(t);
  // Finds the first transition later than t. The check against the front rules out begin(), so
  // std::prev is valid.
  auto it = std::upper_bound(transitions_.begin(), transitions_.end(), t,
                             [](std::int64_t v, const Transition& tr) { return v < tr.at; });
  return std::prev(it)->off;
}

Zone::Instants Zone::FromLocal(std::int64_t local) const {
  // The offsets in effect a day either side cover both sides of any
  // transition near `local` (real zones never change twice within a day).
  const int candidates[] = {OffsetAt(local - 86400), OffsetAt(local), OffsetAt(local + 86400)};
  Instants out;
  for (int off : candidates) {
    const std::int64_t t = local - off;
    // A candidate counts only if its offset really applies at the instant it produces. With New
    // York rules, 02:30 in the spring gap fails for both -5 h and -4 h, giving none, while 01:30
    // on the autumn day passes for both, giving two.
    if (OffsetAt(t) != off) continue;
    // Away from a transition the three candidates are equal, and the same instant must be counted
    // once.
    if (out.count == 1 && out.at[0] == t) continue;
    if (out.count == 2 && (out.at[0] == t || out.at[1] == t)) continue;
    if (out.count < 2) out.at[out.count++] = t;
  }
  if (out.count == 2 && out.at[1] < out.at[0]) std::swap(out.at[0], out.at[1]);
  return out;
}

}  // namespace tavri::toolkit::cron
