/*
 * Turns device records into usage-time totals and converts those totals to and from JSON. A fold
 * charges the time since LastUpdated to the state that was current during it, adds the same amount
 * to the device's and the aggregate's total, then stores the new state and time. Totals are stored
 * in nanoseconds and cut to seconds only in the API forms. Reading goes through Reader, where an
 * absent or null member keeps its default and a member of the wrong type is an error, so short
 * rows still load while damaged ones are refused.
 */
#include "business/analytics/stats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace tavri::business::analytics {
namespace {

using std::chrono::nanoseconds;

// --- writing -----------------------------------------------------------------------

Json timeJson(Time t) {
  return device::FormatTime(t);
}

// An empty optional is written as null, a map as an object whose keys are the levels in decimal: 5
// s at level 30 gives "30": 5000000000. Reader::Map reads both back.
Json mapJson(const LevelMap& m) {
  if (!m) return nullptr;
  Json out = Json::object();
  for (const auto& [level, d] : *m) out[std::to_string(level)] = d;
  return out;
}

// map_key differs per band (bass_level, treble_level, balance_level) and must match the key
// bandFromReader is given for that band.
Json bandJson(const Band& b, const char* map_key) {
  Json j = Json::object();
  j["current"] = b.Current;
  j[map_key] = mapJson(b.Level);
  j["last_updated"] = timeJson(b.LastUpdated);
  return j;
}

// --- reading -----------------------------------------------------------------------

// Reads members of one JSON object, the way the column's writer is read back.
class Reader {
 public:
  // path_ grows with each Sub call and starts the error texts, as in source.streaming.airplay. j_
  // is a reference, so the document must outlive the reader.
  Reader(const Json& j, std::string path) : j_(j), path_(std::move(path)) {}

  // Needed before the member reads: find returns nothing for a value that is not an object, so an
  // array or a number would otherwise read as an empty object and its totals as unset.
  Error Check() const {
    if (j_.is_null() || j_.is_object()) return {};
    return Errorf("{}: expected an object", path_);
  }

  // out is left alone when the member is absent or on an error; the other member reads keep the
  // same rule.
  Error Str(std::string_view key, std::string& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_string()) return typeErr(key, "string");
    out = v->get<std::string>();
    return {};
  }

  Error Int(std::string_view key, std::int64_t& out) const {
    const Json* v = find(key);
    if (!v) return {};
    // True for signed and unsigned integers but not for floating-point values, so 5.0 is refused.
    if (v->is_number_integer()) {
      // An unsigned value beyond int64 does not fit.
      if (v->is_number_unsigned() &&
          v->get<std::uint64_t>() >
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return typeErr(key, "int64");
      }
      out = v->get<std::int64_t>();
      return {};
    }
    return typeErr(key, "int64");
  }

  Error Time(std::string_view key, analytics::Time& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_string()) return typeErr(key, "time");
    auto t = parseTime(v->get<std::string>());
    if (!t) return Errorf("{}.{}: {}", path_, key, t.Err());
    out = *t;
    return {};
  }

  Error Map(std::string_view key, LevelMap& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_object()) return typeErr(key, "map");
    std::map<std::int64_t, Nanos> m;
    for (const auto& [k, d] : v->items()) {
      std::int64_t level = 0;
      const auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), level);
      // The whole key must be the number: "30" is taken, while "30x" stops early and is refused.
      if (ec != std::errc() || end != k.data() + k.size() || k.empty()) {
        return Errorf("{}.{}: key {} is not an integer", path_, key, k);
      }
      if (!d.is_number_integer()) return typeErr(fmt::format("{}[{}]", key, k), "int64");
      m[level] = d.get<std::int64_t>();
    }
    out = std::move(m);
    return {};
  }

  // A nested object; null or absent reads as empty.
  Reader Sub(std::string_view key) const {
    const Json* v = find(key);
    // Static because the returned Reader keeps a reference to it.
    static const Json kNull;
    return Reader(v ? *v : kNull, fmt::format("{}.{}", path_, key));
  }

 private:
  const Json* find(std::string_view key) const {
    if (!j_.is_object()) return nullptr;
    const Json* v = wire::FindMember(j_, key);
    // Null counts as absent, which lets the null that mapJson writes read back as no map.
    return v && !v->is_null() ? v : nullptr;
  }
  Error typeErr(std::string_view key, std::string_view want) const {
    return Errorf("{}.{}: cannot read value of type {} as {}", path_, key,
                  find(key) ? find(key)->type_name() : "null", want);
  }
  static Result<analytics::Time> parseTime(const std::string& s);

  const Json& j_;
  std::string path_;
};

// RFC 3339 with an optional fraction and "Z" or a numeric offset. The year-1
// zero time is the unset time.
Result<analytics::Time> Reader::parseTime(const std::string& s) {
  const auto bad = [&] { return Errorf("parsing time {}: not RFC 3339", s); };
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > s.size()) return false;
    const auto [end, ec] = std::from_chars(s.data() + pos, s.data() + pos + len, out);
    return ec == std::errc() && end == s.data() + pos + len;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // The shortest form, with whole seconds and a Z, has 20 characters; testing the length first
  // makes the indexing that follows valid.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':') {
    return bad();
  }
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) ||
      !num(17, 2, se)) {
    return bad();
  }
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    // Digits after the ninth are skipped, not rounded. Fewer are padded below: .5 gives 5 with one
    // digit, then eight zeros, so 500000000 ns.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    for (int i = digits; i < 9; ++i) frac *= 10;
  }
  int offset_min = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om))
      return bad();
    offset_min = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Tested before the range check below, which would refuse year 1.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && se == 0 && frac == 0 && offset_min == 0) {
    return analytics::Time{};
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y),
                                        std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // ok() refuses days such as 30 February. Second 60, a leap second, is accepted and rolls over
  // into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return bad();
  // Nanosecond time points reach from 1678 to 2262.
  if (y < 1678 || y > 2261) return Errorf("parsing time {}: out of range", s);
  const auto day = std::chrono::sys_days(ymd);
  // Subtracting the offset gives UTC: 12:00+02:00 has offset_min 120, so 12 h plus (0 - 120) min
  // is 10:00.
  const auto t = std::chrono::time_point_cast<nanoseconds>(day) + std::chrono::hours(h) +
                 std::chrono::minutes(mi - offset_min) + std::chrono::seconds(se) +
                 nanoseconds(frac);
  return std::chrono::time_point_cast<analytics::Time::duration>(t);
}

Result<Band> bandFromReader(const Reader& r, const char* map_key) {
  Band b;
  if (Error e = r.Check()) return e;
  if (Error e = r.Int("current", b.Current)) return e;
  if (Error e = r.Map(map_key, b.Level)) return e;
  if (Error e = r.Time("last_updated", b.LastUpdated)) return e;
  return b;
}

std::int64_t seconds(Nanos n) {
  // Integer division cuts towards zero: 1999999999 ns shows as 1 s. The stored value is not
  // changed, so the remainder still counts later.
  return n / 1'000'000'000;
}

Json secondsMap(const LevelMap& m) {
  if (!m) return nullptr;
  Json out = Json::object();
  for (const auto& [level, d] : *m) out[std::to_string(level)] = seconds(d);
  return out;
}

// Creates the map at the first entry; a level not seen before starts at 0.
void add(LevelMap& m, std::int64_t level, Nanos e) {
  if (!m) m.emplace();
  (*m)[level] += e;
}

// Time since `last`; never negative, so totals only grow when the wall clock
// is set back.
Nanos elapsed(Time last, Time now) {
  // A clock set back by 10 s would give -10 s here; it counts as 0.
  const auto e = std::chrono::duration_cast<nanoseconds>(now - last).count();
  return std::max<Nanos>(e, 0);
}

void foldSource(Source& s, AggregateSource& a, const device::Device& d, Time now) {
  const std::string& source = d.Info.Source;
  // With no earlier time there is no interval to charge, so only the state and the starting time
  // are recorded.
  if (device::IsZeroTime(s.LastUpdated)) {
    s.Current = source;
    s.LastUpdated = now;
    if (source == kStreaming) s.Streaming.Current = d.Info.Service;
    return;
  }
  // s still holds the state of the interval just ended, so it is charged before being overwritten.
  // With kLineIn since 12:00 and a report of kSpeakers at 12:05, LineIn gains 300 s in both totals
  // and Speakers nothing until the next fold.
  const Nanos e = elapsed(s.LastUpdated, now);
  if (s.Current == kLineIn) {
    s.LineIn += e;
    a.LineIn += e;
  } else if (s.Current == kSpeakers) {
    s.Speakers += e;
    a.Speakers += e;
  } else if (s.Current == kStreaming) {
    // A service other than these two adds to no total, and neither does an unknown source, yet
    // LastUpdated still moves on, so that time is not counted later.
    if (s.Streaming.Current == kAirplay) {
      s.Streaming.Airplay += e;
      a.Airplay += e;
    } else if (s.Streaming.Current == kSpotify) {
      s.Streaming.Spotify += e;
      a.Spotify += e;
    }
    s.Streaming.Current = d.Info.Service;
  }
  s.Current = source;
  s.LastUpdated = now;
  if (source == kStreaming) s.Streaming.Current = d.Info.Service;
}

void foldSurround(Surround& s, AggregateSurround& a, Time now) {
  // An unset time means that there is no interval yet to charge; a Current that matches none of
  // the three names adds nothing either, though the clock still restarts below.
  if (!device::IsZeroTime(s.LastUpdated)) {
    const Nanos e = elapsed(s.LastUpdated, now);
    if (s.Current == "surround") {
      s.Surround += e;
      a.Surround += e;
    } else if (s.Current == "stereo") {
      s.Stereo += e;
      a.Stereo += e;
    } else if (s.Current == "mono") {
      s.Mono += e;
      a.Mono += e;
    }
  }
  // The device record carries no surround setting.
  s.Current = "";
  s.LastUpdated = now;
}

void foldVolume(Volume& v, LevelMap& a, std::int64_t volume, Time now) {
  // Charged at the old level: 10 s at 30 followed by a report of 45 adds 10 s to level 30, and 45
  // starts from now.
  if (!device::IsZeroTime(v.LastUpdated)) {
    const Nanos e = elapsed(v.LastUpdated, now);
    add(v.VolumeLevel, v.Current, e);
    add(a, v.Current, e);
  }
  v.Current = volume;
  v.LastUpdated = now;
}

void foldEQ(EQ& q, AggregateEQ& a, Time now) {
  const auto band = [now](Band& b, LevelMap& agg) {
    if (device::IsZeroTime(b.LastUpdated)) return;
    const Nanos e = elapsed(b.LastUpdated, now);
    add(b.Level, b.Current, e);
    add(agg, b.Current, e);
  };
  band(q.Bass, a.Bass);
  band(q.Treble, a.Treble);
  band(q.Balance, a.Balance);
  // The device record carries no equaliser levels.
  for (Band* b : {&q.Bass, &q.Treble, &q.Balance}) {
    // The next fold charges its interval to level 0; a nonzero level counts only if the stored row
    // brought it.
    b->Current = 0;
    b->LastUpdated = now;
  }
}

}  // namespace

// --- writing -----------------------------------------------------------------------

Json ToJson(const Source& v) {
  // streaming is a nested object with its own current, so the service and the source are kept
  // apart. SourceFromJson reads these same keys; a key changed here alone would read back as
  // absent and lose that total.
  Json streaming = Json::object();
  streaming["current"] = v.Streaming.Current;
  streaming["airplay"] = v.Streaming.Airplay;
  streaming["spotify"] = v.Streaming.Spotify;
  Json j = Json::object();
  j["current"] = v.Current;
  j["streaming"] = std::move(streaming);
  j["speakers"] = v.Speakers;
  j["line_in"] = v.LineIn;
  j["last_updated"] = timeJson(v.LastUpdated);
  return j;
}

Json ToJson(const Surround& v) {
  Json j = Json::object();
  j["current"] = v.Current;
  j["surround"] = v.Surround;
  j["stereo"] = v.Stereo;
  j["mono"] = v.Mono;
  j["last_updated"] = timeJson(v.LastUpdated);
  return j;
}

Json ToJson(const Volume& v) {
  Json j = Json::object();
  j["current"] = v.Current;
  j["volume_level"] = mapJson(v.VolumeLevel);
  j["last_updated"] = timeJson(v.LastUpdated);
  return j;
}

Json ToJson(const EQ& v) {
  Json j = Json::object();
  j["bass"] = bandJson(v.Bass, "bass_level");
  j["treble"] = bandJson(v.Treble, "treble_level");
  j["balance"] = bandJson(v.Balance, "balance_level");
  return j;
}

// Aggregates have no current or last_updated: intervals are measured per device and only their
// lengths are added here.
Json ToJson(const AggregateSource& v) {
  Json streaming = Json::object();
  streaming["airplay"] = v.Airplay;
  streaming["spotify"] = v.Spotify;
  Json j = Json::object();
  j["streaming"] = std::move(streaming);
  j["speakers"] = v.Speakers;
  j["line_in"] = v.LineIn;
  return j;
}

Json ToJson(const AggregateSurround& v) {
  Json j = Json::object();
  j["surround"] = v.Surround;
  j["stereo"] = v.Stereo;
  j["mono"] = v.Mono;
  return j;
}

Json AggregateVolumeJson(const LevelMap& v) {
  Json j = Json::object();
  j["volume_level"] = mapJson(v);
  return j;
}

Json ToJson(const AggregateEQ& v) {
  Json j = Json::object();
  j["bass"] = Json{{"bass_level", mapJson(v.Bass)}};
  j["treble"] = Json{{"treble_level", mapJson(v.Treble)}};
  j["balance"] = Json{{"balance_level", mapJson(v.Balance)}};
  return j;
}

// --- reading -----------------------------------------------------------------------

Result<Source> SourceFromJson(const Json& j) {
  Reader r(j, "source");
  Source v;
  if (Error e = r.Check()) return e;
  if (Error e = r.Str("current", v.Current)) return e;
  const Reader s = r.Sub("streaming");
  // Sub accepts any value, so the nested object needs a Check of its own.
  if (Error e = s.Check()) return e;
  if (Error e = s.Str("current", v.Streaming.Current)) return e;
  if (Error e = s.Int("airplay", v.Streaming.Airplay)) return e;
  if (Error e = s.Int("spotify", v.Streaming.Spotify)) return e;
  if (Error e = r.Int("speakers", v.Speakers)) return e;
  if (Error e = r.Int("line_in", v.LineIn)) return e;
  if (Error e = r.Time("last_updated", v.LastUpdated)) return e;
  return v;
}

Result<Surround> SurroundFromJson(const Json& j) {
  Reader r(j, "surround");
  Surround v;
  if (Error e = r.Check()) return e;
  if (Error e = r.Str("current", v.Current)) return e;
  if (Error e = r.Int("surround", v.Surround)) return e;
  if (Error e = r.Int("stereo", v.Stereo)) return e;
  if (Error e = r.Int("mono", v.Mono)) return e;
  if (Error e = r.Time("last_updated", v.LastUpdated)) return e;
  return v;
}

Result<Volume> VolumeFromJson(const Json& j) {
  Reader r(j, "volume");
  Volume v;
  if (Error e = r.Check()) return e;
  if (Error e = r.Int("current", v.Current)) return e;
  if (Error e = r.Map("volume_level", v.VolumeLevel)) return e;
  if (Error e = r.Time("last_updated", v.LastUpdated)) return e;
  return v;
}

Result<EQ> EQFromJson(const Json& j) {
  Reader r(j, "eq");
  if (Error e = r.Check()) return e;
  EQ v;
  auto bass = bandFromReader(r.Sub("bass"), "bass_level");
  if (!bass) return bass.Err();
  auto treble = bandFromReader(r.Sub("treble"), "treble_level");
  if (!treble) return treble.Err();
  auto balance = bandFromReader(r.Sub("balance"), "balance_level");
  if (!balance) return balance.Err();
  v.Bass = std::move(*bass);
  v.Treble = std::move(*treble);
  v.Balance = std::move(*balance);
  return v;
}

Result<AggregateSource> AggregateSourceFromJson(const Json& j) {
  Reader r(j, "source");
  AggregateSource v;
  if (Error e = r.Check()) return e;
  const Reader s = r.Sub("streaming");
  if (Error e = s.Check()) return e;
  if (Error e = s.Int("airplay", v.Airplay)) return e;
  if (Error e = s.Int("spotify", v.Spotify)) return e;
  if (Error e = r.Int("speakers", v.Speakers)) return e;
  if (Error e = r.Int("line_in", v.LineIn)) return e;
  return v;
}

Result<AggregateSurround> AggregateSurroundFromJson(const Json& j) {
  Reader r(j, "surround");
  AggregateSurround v;
  if (Error e = r.Check()) return e;
  if (Error e = r.Int("surround", v.Surround)) return e;
  if (Error e = r.Int("stereo", v.Stereo)) return e;
  if (Error e = r.Int("mono", v.Mono)) return e;
  return v;
}

Result<LevelMap> AggregateVolumeFromJson(const Json& j) {
  Reader r(j, "volume");
  LevelMap v;
  if (Error e = r.Check()) return e;
  if (Error e = r.Map("volume_level", v)) return e;
  return v;
}

Result<AggregateEQ> AggregateEQFromJson(const Json& j) {
  Reader r(j, "eq");
  AggregateEQ v;
  if (Error e = r.Check()) return e;
  const Reader bass = r.Sub("bass"), treble = r.Sub("treble"), balance = r.Sub("balance");
  for (const Reader* b : {&bass, &treble, &balance}) {
    if (Error e = b->Check()) return e;
  }
  if (Error e = bass.Map("bass_level", v.Bass)) return e;
  if (Error e = treble.Map("treble_level", v.Treble)) return e;
  if (Error e = balance.Map("balance_level", v.Balance)) return e;
  return v;
}

Result<Json> ColumnJson(std::string_view column, const char* text, bool is_null, bool is_bytes) {
  // The type comes before the null test, so a NULL in a column of another type reports the type.
  if (!is_bytes)
    return Error::New(fmt::format("unmarshalling {}, value is not type []byte", column));
  if (is_null) return Error::New(fmt::format("{} is nil", column));
  auto parsed = wire::ParseJson(text ? std::string_view(text) : std::string_view());
  if (!parsed) return Error::New(fmt::format("unmarshalling {}: invalid JSON", column));
  return std::move(*parsed);
}

// --- API forms -------------------------------------------------------------------

Json AggregateUseAPI(const Aggregate& a) {
  // Flatter than the stored form: volume_level holds its map directly and the level maps sit right
  // under eq, without the object per band.
  Json source = Json::object();
  source["streaming"] =
      Json{{"airplay", seconds(a.Source.Airplay)}, {"spotify", seconds(a.Source.Spotify)}};
  source["speakers"] = seconds(a.Source.Speakers);
  source["line_in"] = seconds(a.Source.LineIn);
  Json surround = Json::object();
  surround["surround"] = seconds(a.Surround.Surround);
  surround["stereo"] = seconds(a.Surround.Stereo);
  surround["mono"] = seconds(a.Surround.Mono);
  Json eq = Json::object();
  eq["bass_level"] = secondsMap(a.EQ.Bass);
  eq["treble_level"] = secondsMap(a.EQ.Treble);
  eq["balance_level"] = secondsMap(a.EQ.Balance);
  Json j = Json::object();
  j["source"] = std::move(source);
  j["surround"] = std::move(surround);
  j["volume_level"] = secondsMap(a.VolumeLevel);
  j["eq"] = std::move(eq);
  return j;
}

Json DevUseAPI(const DeviceAnalytics& d) {
  // The same members as the aggregate, from the device's own totals.
  Aggregate a;
  // These lists fill members by position, so they depend on the order of members in the aggregate
  // structures; a swap of two counters of the same type would still compile.
  a.Source = {d.Source.Streaming.Airplay, d.Source.Streaming.Spotify, d.Source.Speakers,
              d.Source.LineIn};
  a.Surround = {d.Surround.Surround, d.Surround.Stereo, d.Surround.Mono};
  a.VolumeLevel = d.Volume.VolumeLevel;
  a.EQ = {d.EQ.Bass.Level, d.EQ.Treble.Level, d.EQ.Balance.Level};
  Json j = Json::object();
  j["device_id"] = d.DeviceID;
  // A named object, since items() refers to it for the whole loop and a temporary would be gone by
  // then.
  const Json totals = AggregateUseAPI(a);
  for (const auto& [k, v] : totals.items()) j[k] = v;
  return j;
}

// --- folding ----------------------------------------------------------------------

void UpdateStats(DeviceAnalytics& dev, Aggregate& agg, const device::Device& d, Time now) {
  // The four folds share one now, so they close their intervals at the same moment. Both dev and
  // agg are changed and must be saved together: saving only dev would lose the interval from the
  // aggregate, saving only agg would count it there twice.
  foldSource(dev.Source, agg.Source, d, now);
  foldSurround(dev.Surround, agg.Surround, now);
  foldVolume(dev.Volume, agg.VolumeLevel, d.Info.Volume, now);
  foldEQ(dev.EQ, agg.EQ, now);
}

}  // namespace tavri::business::analytics
