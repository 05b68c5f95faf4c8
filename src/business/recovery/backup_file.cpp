/*
 * Converts between the text of a backup file and the typed tables a restore works with. Writing
 * goes through DeviceToJson and EncodeBackup. Reading has two steps: ReadBackup parses the text
 * into a version and raw records, and ValidateBackup checks the version and decodes each table
 * into a RestorePlan. Devices are decoded before groups, because a group member must be one of the
 * file's devices. The decoders share Reader, which collects the first type error while fields are
 * read, so they test its err before using the values.
 */
#include "business/recovery/backup_file.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <set>
#include <sstream>
#include <utility>

#include "business/device/actions.hpp"
#include "business/device/core.hpp"
#include "toolkit/base64.hpp"
#include "toolkit/json.hpp"

namespace tavri::business::recovery {
namespace {

// The stored text columns hold at most 255 characters and never a NUL.
constexpr std::size_t kMaxText = 255;

// Counts the bytes that do not continue a UTF-8 character, so the limit is in characters and not
// bytes. For C3 A9 (one accented letter), C3 masks to C0 and counts, A9 masks to 80 and does not,
// giving 1.
std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// bounded switches off just the length test, as decodeGroups does for group names; the NUL test is
// always made.
Error checkText(std::string_view field, const std::string& value, bool bounded = true) {
  if (value.find('\0') != std::string::npos) return Errorf("{}: holds a NUL character", field);
  if (bounded && codePoints(value) > kMaxText) {
    return Errorf("{}: longer than {} characters", field, kMaxText);
  }
  return {};
}

const char* kindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      return "discarded";
    // Signed, unsigned and floating-point values are separate types in the library and share this
    // branch.
    default:
      return "number";
  }
}

// Reads exactly n digits at pos and checks the length itself, so parseTime may call it on short
// text. When it returns false, out may hold a partial value.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// RFC 3339 ("2024-05-01T10:00:00.5+02:00"); the year-1 zero time is unset.
std::optional<device::Time> parseTime(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, se;
  // The size test stands before the first index into s, so the separators can be read directly. 20
  // is the shortest valid form: 19 characters of date and time and a "Z".
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read past but dropped, so a long fraction is cut off and cannot
      // overflow nanos.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" leaves nanos at 5 with n at 1, and eight
    // steps make it 500000000.
    for (int i = n; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // "+02:00" gives 7200 and "-05:00" gives -18000. The offset is subtracted below, so 10:00 at
    // +02:00 becomes 08:00 UTC.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the zone makes the whole value invalid.
  if (pos != s.size()) return std::nullopt;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  // date.ok() refuses days such as February 30. Second 60 is let through for leap seconds and
  // counts as the first second of the next minute.
  if (!date.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  // Days since 1970 in seconds plus the time of day, less the offset: 1970-01-02T00:00:00+02:00
  // gives 86400 - 7200 = 79200.
  const std::int64_t secs =
      static_cast<std::int64_t>(sys_days(date).time_since_epoch().count()) * 86400 + h * 3600 +
      mi * 60 + se - offset;
  // Has to come before the range test, which would refuse year 1.
  if (secs == -62135596800 && nanos == 0) return device::kZeroTime;
  // What the clock's nanoseconds can hold (years 1678 to 2261).
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // The limit works out to 9223372035 seconds. The one second taken off leaves room for the
  // fraction added below.
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  return device::Time(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

// Reads the members of one object by name (exact match first, then without
// regard to case), keeping the first type mismatch. Null leaves a value as it is.
class Reader {
 public:
  // Keeps a reference to object, which must outlive the Reader. what is the prefix used in error
  // messages, as in "Device.Name".
  Reader(const Json& object, std::string what) : object_(object), what_(std::move(what)) {}

  const Json* Member(std::string_view key) {
    const Json* m = wire::FindMember(object_, key);
    return m && !m->is_null() ? m : nullptr;
  }
  void Str(std::string_view key, std::string& out) {
    if (const Json* m = Member(key)) {
      if (m->is_string()) {
        out = m->get<std::string>();
      } else {
        mismatch(key, *m, "string");
      }
    }
  }
  void Bool(std::string_view key, bool& out) {
    if (const Json* m = Member(key)) {
      if (m->is_boolean()) {
        out = m->get<bool>();
      } else {
        mismatch(key, *m, "bool");
      }
    }
  }
  void Int(std::string_view key, int& out) {
    if (const Json* m = Member(key)) {
      // An unsigned value is compared as unsigned, because 18446744073709551615 read as signed
      // becomes -1 and would look in range. A value with a fraction part, even 3.0, is refused as
      // not an integer.
      if (m->is_number_integer() && m->get<std::int64_t>() >= std::numeric_limits<int>::min() &&
          (m->is_number_unsigned() ? m->get<std::uint64_t>() <= std::numeric_limits<int>::max()
                                   : m->get<std::int64_t>() <= std::numeric_limits<int>::max())) {
        out = m->get<int>();
      } else {
        mismatch(key, *m, "int");
      }
    }
  }
  void Time(std::string_view key, device::Time& out) {
    if (const Json* m = Member(key)) {
      if (!m->is_string()) return mismatch(key, *m, "time");
      auto t = parseTime(m->get<std::string>());
      if (!t) return fail(Errorf("{}.{}: not an RFC 3339 time", what_, key));
      out = *t;
    }
  }
  template <class T, class F>
  void Record(std::string_view key, T& out, F&& from_json) {
    // out is assigned after from_json has succeeded, so a failed conversion leaves it as it was.
    if (const Json* m = Member(key)) {
      if (!m->is_object()) return mismatch(key, *m, "object");
      auto v = from_json(*m);
      if (!v) return fail(Errorf("{}.{}: {}", what_, key, v.Err()));
      out = std::move(*v);
    }
  }
  // Later errors are dropped, so the message names the first bad field. Passing an empty Error
  // changes nothing, which decodeSettings relies on.
  void fail(Error e) {
    if (!err) err = std::move(e);
  }

  // Reading goes on after an error is set, so the output fields may be partly filled; test this
  // before using them.
  Error err;

 private:
  void mismatch(std::string_view key, const Json& m, const char* want) {
    fail(Errorf("cannot unmarshal {} into {}.{} of type {}", kindOf(m), what_, key, want));
  }

  const Json& object_;
  std::string what_;
};

// Reads every field first and checks the values once the types are known to be right. The record
// returned has its MAC, and its GUID if set, in normalized form.
Result<device::Device> decodeDevice(const Json& j) {
  if (!j.is_object()) return Errorf("cannot unmarshal {} into device record", kindOf(j));
  device::Device d;
  Reader r(j, "Device");
  r.Str("ID", d.ID);
  r.Str("Name", d.Name);
  r.Str("Mac", d.Mac);
  r.Str("Platform", d.Platform);
  r.Str("SysID", d.SysID);
  r.Str("GUID", d.GUID);
  r.Str("Firmware", d.Firmware);
  r.Str("IP", d.IP);
  r.Str("State", d.State);
  r.Record("Info", d.Info, [](const Json& m) { return device::InfoFromJson(m); });
  r.Record("ExtraInfo", d.ExtraInfo, [](const Json& m) { return device::ExtraInfoFromJson(m); });
  r.Record("NowPlaying", d.NowPlaying, [](const Json& m) { return device::TrackFromJson(m); });
  r.Str("Username", d.Username);
  r.Str("Password", d.Password);
  r.Str("Fingerprint", d.Fingerprint);
  // DeviceToJson writes null for an unset value, and Member treats that like a missing key, so
  // Autolink stays unset.
  if (const Json* a = r.Member("Autolink")) {
    if (!a->is_string()) {
      r.fail(Errorf("cannot unmarshal {} into Device.Autolink of type []byte", kindOf(*a)));
    } else if (auto bytes = toolkit::Base64Decode(a->get<std::string>())) {
      d.Autolink = std::move(*bytes);
    } else {
      r.fail(Error::New("Device.Autolink: illegal base64 data"));
    }
  }
  r.Bool("PendingRestore", d.PendingRestore);
  r.Time("BootTime", d.BootTime);
  r.Time("UpdatedAt", d.UpdatedAt);
  r.Time("AdoptedAt", d.AdoptedAt);
  r.Time("CreatedAt", d.CreatedAt);
  if (r.err) return r.err;

  // Normalized before the other checks, since their messages name the device by it and
  // decodeDevices and decodeGroups compare this form.
  auto mac = device::NormalizeMac(d.Mac);
  if (!mac) return Errorf("device[{}]: mac[{}] is not 12 hexadecimal digits", d.Name, d.Mac);
  d.Mac = *mac;
  if (!device::HasActionService(d.Platform)) {
    return Errorf("device[{}]: unknown platform[{}]", d.Mac, d.Platform);
  }
  if (!d.GUID.empty()) {
    auto guid = device::CanonicalUUID(d.GUID);
    if (!guid) return Errorf("device[{}]: guid[{}] is not a UUID", d.Mac, d.GUID);
    d.GUID = *guid;
  }
  // The first pair spells out its type and the rest take it from there. ID, State and Fingerprint
  // are not checked here; restoreDevices does not use them from the file.
  for (auto [field, value] : {std::pair<const char*, const std::string*>{"Name", &d.Name},
                              {"SysID", &d.SysID},
                              {"Firmware", &d.Firmware},
                              {"IP", &d.IP},
                              {"Username", &d.Username},
                              {"Password", &d.Password}}) {
    if (Error e = checkText(fmt::format("device[{}].{}", d.Mac, field), *value)) return e;
  }
  return d;
}

Result<std::vector<device::Device>> decodeDevices(const Json& table) {
  std::vector<device::Device> out;
  // A null table counts as an empty list, not as a missing table: the plan then has Devices set,
  // and a restore goes on to forget the stored devices.
  if (table.is_null()) return out;
  if (!table.is_array()) return Errorf("cannot unmarshal {} into device list", kindOf(table));
  std::set<std::string> seen;
  for (const auto& item : table) {
    auto d = decodeDevice(item);
    if (!d) return d.Err();
    // Compared after normalization, so two spellings of one address count as duplicates.
    // restoreDevices depends on this, as it drops a stored device from its map at the first match.
    if (!seen.insert(d->Mac).second) return Errorf("mac[{}] appears twice", d->Mac);
    out.push_back(std::move(*d));
  }
  return out;
}

// Each member has to be in device_macs, so a group with an unknown member is refused before a
// restore changes anything. If the file has no devices table the set is empty, and a group with
// members is refused.
Result<std::vector<BackupGroup>> decodeGroups(const Json& table,
                                              const std::set<std::string>& device_macs) {
  std::vector<BackupGroup> out;
  if (table.is_null()) return out;
  if (!table.is_array()) return Errorf("cannot unmarshal {} into group list", kindOf(table));
  for (const auto& item : table) {
    if (!item.is_object()) return Errorf("cannot unmarshal {} into group", kindOf(item));
    BackupGroup g;
    Reader r(item, "Group");
    r.Str("id", g.ID);
    r.Str("name", g.Name);
    if (r.err) return r.err;
    if (Error e = checkText(fmt::format("group[{}].name", g.Name), g.Name, false)) return e;
    const Json* metadata = r.Member("metadata");
    if (metadata && !metadata->is_object()) {
      return Errorf("cannot unmarshal {} into group[{}].metadata", kindOf(*metadata), g.Name);
    }
    // Missing metadata or a missing or null device list means a group without members, which is
    // valid.
    const Json* members = metadata ? wire::FindMember(*metadata, "devices") : nullptr;
    if (members && !members->is_null()) {
      if (!members->is_array()) {
        return Errorf("cannot unmarshal {} into group[{}].metadata.devices", kindOf(*members),
                      g.Name);
      }
      for (const auto& m : *members) {
        if (!m.is_object()) {
          return Errorf("cannot unmarshal {} into group[{}] member", kindOf(m), g.Name);
        }
        std::string raw;
        Reader mr(m, "GroupDevInfo");
        mr.Str("mac", raw);
        if (mr.err) return mr.err;
        auto mac = device::NormalizeMac(raw);
        if (!mac) return Errorf("group[{}]: mac[{}] is not 12 hexadecimal digits", g.Name, raw);
        if (!device_macs.count(*mac)) {
          return Errorf("group[{}]: member mac[{}] is not among the backup's devices", g.Name,
                        *mac);
        }
        g.Macs.push_back(*mac);
      }
    }
    out.push_back(std::move(g));
  }
  return out;
}

Result<BackupSettings> decodeSettings(const Json& table) {
  BackupSettings s;
  if (table.is_null()) return s;
  if (!table.is_object()) return Errorf("cannot unmarshal {} into settings", kindOf(table));
  Reader r(table, "Settings");
  r.Str("space_name", s.SpaceName);
  // The stored expression is checked for its type and then dropped; the schedule is worked out
  // again from the repeat, days, date and time fields.
  std::string cron;
  if (const Json* rec = r.Member("recovery_settings")) {
    if (!rec->is_object()) {
      r.fail(Errorf("cannot unmarshal {} into Settings.recovery_settings", kindOf(*rec)));
    } else {
      Reader rr(*rec, "RecoverySettings");
      rr.Bool("enabled", s.Recovery.Enabled);
      rr.Int("max_amt", s.Recovery.MaxAmt);
      rr.Str("repeat", s.Recovery.Repeat);
      rr.Str("days", s.Recovery.Days);
      rr.Int("date", s.Recovery.Date);
      rr.Str("time", s.Recovery.Time);
      rr.Str("cron_expression", cron);
      // Passes the nested reader's first error on to the outer one, where an earlier error takes
      // precedence.
      r.fail(rr.err);
    }
  }
  if (r.err) return r.err;
  // An empty name skips the table; nothing else of it is used then.
  if (s.SpaceName.empty()) return s;
  if (Error e = checkText("space_name", s.SpaceName)) return e;
  if (space::IsBlank(s.SpaceName)) return Error::New("name cannot be blank");
  // Zero and empty values get their defaults before Validate runs, so a file that leaves out
  // max_amt, repeat and time is checked as one daily backup at 00:00 with one file kept.
  if (s.Recovery.MaxAmt == 0) s.Recovery.MaxAmt = 1;
  if (s.Recovery.Repeat.empty()) s.Recovery.Repeat = "daily";
  if (s.Recovery.Time.empty()) s.Recovery.Time = "00:00";
  if (Error e = space::Core::Validate(s.Recovery)) {
    return Errorf("validating recovery settings: {}", e);
  }
  // Generated just to find out whether it can be, so settings that give no schedule are refused
  // before a restore changes anything.
  if (auto c = space::Core::GenerateCronExpression(s.Recovery); !c) {
    return Errorf("validating recovery settings: {}", c.Err());
  }
  return s;
}

std::string escapeMarkup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Outside strings JSON never holds these characters, so every one
    // met here is inside a string.
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// The keys are those decodeDevice reads, so a new field has to be added in both places. The
// password is written as given; lookup seals it beforehand when it has a sealer.
Json DeviceToJson(const device::Device& d) {
  Json j = Json::object();
  j["ID"] = d.ID;
  j["Name"] = d.Name;
  j["Mac"] = d.Mac;
  j["Platform"] = d.Platform;
  j["SysID"] = d.SysID;
  j["GUID"] = d.GUID;
  j["Firmware"] = d.Firmware;
  j["IP"] = d.IP;
  j["State"] = d.State;
  j["Info"] = device::ToJson(d.Info);
  j["ExtraInfo"] = device::ToJson(d.ExtraInfo);
  j["NowPlaying"] = device::ToJson(d.NowPlaying);
  j["Username"] = d.Username;
  j["Password"] = d.Password;
  j["Fingerprint"] = d.Fingerprint;
  j["Autolink"] = d.Autolink ? Json(toolkit::Base64Encode(*d.Autolink)) : Json(nullptr);
  j["PendingRestore"] = d.PendingRestore;
  j["BootTime"] = device::FormatTime(d.BootTime);
  j["UpdatedAt"] = device::FormatTime(d.UpdatedAt);
  j["AdoptedAt"] = device::FormatTime(d.AdoptedAt);
  j["CreatedAt"] = device::FormatTime(d.CreatedAt);
  return j;
}

// Copies just the three known tables. One missing from records is left out rather than written as
// null, because ValidateBackup would take null as a table that is present and empty.
std::string EncodeBackup(const Json& records) {
  Json ordered = Json::object();
  for (const char* table : {kDevicesTable, kGroupsTable, kSettingsTable}) {
    if (records.contains(table)) ordered[table] = records[table];
  }
  Json file = Json::object();
  file["Version"] = kBackupVersion;
  file["Records"] = std::move(ordered);
  return escapeMarkup(toolkit::json::Dump(file)) + "\n";
}

Result<Backup> ReadBackup(std::string_view data) {
  // Tested on the raw text, so a document over the limit is refused before the parser builds it.
  if (!wire::JsonDepthWithin(data)) {
    return Errorf("decoding config: nested deeper than {} levels", wire::kMaxJsonDepth);
  }
  Json doc;
  try {
    // The stream form reads one value and leaves whatever follows it.
    std::istringstream in{std::string(data)};
    in >> doc;
  } catch (const std::exception& e) {
    // The parser reports bad input by throwing; it is turned into a Result here, so callers handle
    // one kind of error.
    return Errorf("decoding config: {}", e.what());
  }
  if (!doc.is_object())
    return Errorf("decoding config: cannot unmarshal {} into Backup", kindOf(doc));
  Backup b;
  if (const Json* v = wire::FindMember(doc, "Version"); v && !v->is_null()) {
    if (!v->is_number_integer()) {
      return Errorf("decoding config: cannot unmarshal {} into Backup.Version of type int",
                    kindOf(*v));
    }
    // An unsigned number too large for the field is held at the maximum; a plain conversion would
    // turn 18446744073709551615 into -1.
    b.Version = v->is_number_unsigned() &&
                        v->get<std::uint64_t>() >
                            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                    ? std::numeric_limits<std::int64_t>::max()
                    : v->get<std::int64_t>();
  }
  if (const Json* r = wire::FindMember(doc, "Records"); r && !r->is_null()) {
    if (!r->is_object()) {
      return Errorf("decoding config: cannot unmarshal {} into Backup.Records", kindOf(*r));
    }
    b.Records = *r;
  }
  return b;
}

Result<RestorePlan> ValidateBackup(const Backup& backup) {
  // Checked before any table is decoded, so a file of another version is reported as such and not
  // as a bad table.
  if (backup.Version != kBackupVersion) {
    return Errorf("{}[{}], must be {}", ErrIncompatibleVer, backup.Version, kBackupVersion);
  }
  // A table missing from the file leaves its member of the plan unset, which tells restoreFile to
  // skip it.
  RestorePlan plan;
  auto table = [&](const char* name) { return wire::FindMember(backup.Records, name); };
  std::set<std::string> macs;
  if (const Json* t = table(kDevicesTable)) {
    auto devices = decodeDevices(*t);
    if (!devices) return Errorf("restoring table[{}]: {}", kDevicesTable, devices.Err());
    // Collected before the list is moved into the plan. Without a devices table the set stays
    // empty for decodeGroups.
    for (const auto& d : *devices) macs.insert(d.Mac);
    plan.Devices = std::move(*devices);
  }
  if (const Json* t = table(kGroupsTable)) {
    auto groups = decodeGroups(*t, macs);
    if (!groups) return Errorf("restoring table[{}]: {}", kGroupsTable, groups.Err());
    plan.Groups = std::move(*groups);
  }
  if (const Json* t = table(kSettingsTable)) {
    auto settings = decodeSettings(*t);
    if (!settings) return Errorf("restoring table[{}]: {}", kSettingsTable, settings.Err());
    plan.Settings = std::move(*settings);
  }
  return plan;
}

// Runs both steps in one call and returns the error of either unchanged. readPlan calls them
// separately, so it can add the path to parse errors alone.
Result<RestorePlan> DecodeBackup(std::string_view data) {
  auto backup = ReadBackup(data);
  if (!backup) return backup.Err();
  return ValidateBackup(*backup);
}

}  // namespace tavri::business::recovery
