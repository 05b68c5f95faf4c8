/*
 * Reads and writes the settings table and converts its recovery_settings column between JSON and
 * RecoverySettings. Rows that are read, or returned by the full update, pass through first and
 * fromRow, so malformed settings become an error and not silent defaults. The two writes that
 * change a name or schedule queue an event with AfterCommit when an event sink is present. ToJson
 * serves both the stored column and the API body, so a change to its keys affects both.
 */
#include "business/space/repository.hpp"

#include <limits>

#include "toolkit/database/errors.hpp"
#include "toolkit/json.hpp"
#include "toolkit/quote.hpp"

namespace tavri::business::space {
namespace {

// fromRow reads these by position, so their order must match its indexes 0, 1 and 2. The same list
// serves the SELECTs and the RETURNING clause.
constexpr std::string_view kColumns = "application_id::text, space_name, recovery_settings::text";

Error memberType(const char* key, const char* want) {
  return Errorf("recovery_settings: member {} is not {}", Quote(key), want);
}

// A missing or null member leaves `out` untouched and is no error, so the caller's default stands.
// Only a value of another type is refused.
Error readText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return memberType(key, "a text");
  out = it->get<std::string>();
  return {};
}

// Follows the same rule as readText for missing and null members. A number written as 5.0 is a
// float to the JSON parser and is refused.
Error readInt(const nlohmann::json& j, const char* key, int& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return memberType(key, "an integer");
  // Unsigned values above the int range are refused too.
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
    return memberType(key, "an integer in range");
  // Must come after the unsigned check: 18446744073709551615 converted to a signed 64-bit value
  // would be -1 and pass the range test below.
  const auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    return memberType(key, "an integer in range");
  out = static_cast<int>(v);
  return {};
}

Result<Settings> fromRow(const pqxx::row& row) {
  Settings s;
  s.application_id = row[0].c_str();
  s.space_name = row[1].c_str();
  // Tests for SQL NULL; a JSON null in the column is text here and is refused later by
  // RecoverySettingsFromJson.
  if (row[2].is_null()) return Error::New("recovery_settings: null value");
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value and is
  // reported as an ordinary Error.
  auto parsed = nlohmann::json::parse(row[2].c_str(), nullptr, false);
  if (parsed.is_discarded()) return Error::New("recovery_settings: invalid JSON");
  auto recovery = RecoverySettingsFromJson(parsed);
  if (!recovery) return recovery.Err();
  s.recovery_settings = std::move(*recovery);
  return s;
}

}  // namespace

// Leaves out zero numbers and empty texts but writes `enabled` even when false.
// RecoverySettingsFromJson fills missing members with the same defaults, so default settings
// become {"enabled":false} and read back equal. The ordered type keeps the keys in the order
// written here.
nlohmann::ordered_json ToJson(const RecoverySettings& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["enabled"] = r.Enabled;
  if (r.MaxAmt != 0) j["max_amt"] = r.MaxAmt;
  if (!r.Repeat.empty()) j["repeat"] = r.Repeat;
  if (!r.Days.empty()) j["days"] = r.Days;
  if (r.Date != 0) j["date"] = r.Date;
  if (!r.Time.empty()) j["time"] = r.Time;
  if (!r.CronExpression.empty()) j["cron_expression"] = r.CronExpression;
  return j;
}

// Checks member types and integer ranges only, not the schedule rules: a `date` of 40 is read
// without error. Unknown members are ignored.
Result<RecoverySettings> RecoverySettingsFromJson(const nlohmann::json& j) {
  if (j.is_null()) return Error::New("recovery_settings: null value");
  if (!j.is_object()) return Error::New("recovery_settings: not an object");
  RecoverySettings r;
  if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return memberType("enabled", "a flag");
    r.Enabled = it->get<bool>();
  }
  if (Error err = readInt(j, "max_amt", r.MaxAmt)) return err;
  if (Error err = readText(j, "repeat", r.Repeat)) return err;
  if (Error err = readText(j, "days", r.Days)) return err;
  if (Error err = readInt(j, "date", r.Date)) return err;
  if (Error err = readText(j, "time", r.Time)) return err;
  if (Error err = readText(j, "cron_expression", r.CronExpression)) return err;
  return r;
}

nlohmann::ordered_json ToAPI(const Settings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["space_name"] = s.space_name;
  j["recovery_settings"] = ToJson(s.recovery_settings);
  return j;
}

Result<Settings> Repository::first(std::string_view sql, const toolkit::database::Params& params) {
  auto row = db_.First(sql, params);
  if (!row) return row.Err();
  return fromRow(*row);
}

// Sets only the id and leaves the other columns to the table's defaults. These must not be null
// for the row to work here: fromRow refuses null settings, and CreateName matches only an empty
// text.
Error Repository::CreateID(const std::string& application_id) {
  auto rows = db_.Create("INSERT INTO settings (application_id) VALUES ($1)",
                         toolkit::database::MakeParams(application_id));
  return rows ? Error() : rows.Err();
}

// Has no filter and no ordering, so with several rows the database decides which one is returned.
Result<Settings> Repository::Find() {
  return first(fmt::format("SELECT {} FROM settings LIMIT 1", kColumns), {});
}

Result<Settings> Repository::FindByAppID(const std::string& application_id) {
  return first(fmt::format("SELECT {} FROM settings WHERE application_id = $1", kColumns),
               toolkit::database::MakeParams(application_id));
}

Error Repository::CreateName(const std::string& application_id, const std::string& name) {
  // Only an empty name is replaced, so two writers racing for the first name
  // cannot both win.
  auto rows = db_.Update(
      "UPDATE settings SET space_name = $2 WHERE application_id = $1 AND space_name = ''",
      toolkit::database::MakeParams(application_id, name));
  if (!rows) return rows.Err();
  // No row changed means either that the application has no row or that its name is taken. The
  // second read tells them apart: its error is passed on, and a row found means the name was set.
  if (*rows == 0) {
    auto found = FindByAppID(application_id);
    if (!found) return found.Err();
    return ErrNameAlreadySet;
  }
  if (events_) {
    // The callback captures the pointer and the name by value, so it does not depend on the
    // caller's reference. The sink itself must still exist when it runs.
    db_.AfterCommit([events = events_, name] {
      events->SendBinme(framework::events::kSpaceUpdated, {{"space_name", name}});
    });
  }
  return {};
}

// Replaces name and schedule together, even a name already set, so the caller must pass complete
// settings. RETURNING gives back the row as stored, and both the result and the event are built
// from it.
Result<Settings> Repository::Update(const std::string& application_id, const Settings& settings) {
  auto stored =
      first(fmt::format("UPDATE settings SET space_name = $2, recovery_settings = $3::jsonb "
                        "WHERE application_id = $1 RETURNING {}",
                        kColumns),
            toolkit::database::MakeParams(application_id, settings.space_name,
                                          toolkit::json::Dump(ToJson(settings.recovery_settings))));
  if (!stored) return stored.Err();
  if (events_) {
    db_.AfterCommit([events = events_, payload = ToAPI(*stored)] {
      // The same event kind as in CreateName but another payload: the whole space under "settings"
      // instead of "space_name" alone, so receivers must handle both.
      events->SendBinme(framework::events::kSpaceUpdated, {{"settings", payload}});
    });
  }
  return stored;
}

}  // namespace tavri::business::space
