#pragma once
// The space settings table: one row per application, holding the site name
// and the automatic backup schedule.
#include <nlohmann/json.hpp>
#include <string>

#include "framework/event/event_sink.hpp"
#include "toolkit/database/executor.hpp"
#include "toolkit/error.hpp"

namespace tavri::business::space {

// The automatic backup schedule as stored (JSON in `recovery_settings`).
struct RecoverySettings {
  bool Enabled = false;
  int MaxAmt = 0;
  std::string Repeat;          // "daily", "weekly" or "monthly"
  std::string Days;            // weekly: "mon,wed"
  int Date = 0;                // monthly: day of month
  std::string Time;            // "HH:MM"
  std::string CronExpression;  // made from the fields above
  bool operator==(const RecoverySettings&) const = default;
};

struct Settings {
  std::string application_id;
  std::string space_name;
  RecoverySettings recovery_settings;
};

// Every key but `enabled` is left out when empty or zero.
nlohmann::ordered_json ToJson(const RecoverySettings& r);
// A stored value: an object whose members have the types above. Null, or any
// other kind of value, is an error.
Result<RecoverySettings> RecoverySettingsFromJson(const nlohmann::json& j);
// The API form: {space_name, recovery_settings}; the application id stays inside.
nlohmann::ordered_json ToAPI(const Settings& s);

// CreateName found the name already set (by a concurrent writer).
inline const Error ErrNameAlreadySet = Error::Sentinel("space name already set");

class Repository {
 public:
  Repository(toolkit::database::Executor& db, framework::EventSink* events)
      : db_(db), events_(events) {}

  // Inserts a row with only the application id.
  Error CreateID(const std::string& application_id);
  // The first row, or ResourceNotFound. Only the start-up's application id
  // lookup uses it; everything else reads the row of its application.
  Result<Settings> Find();
  // The row of that application, or ResourceNotFound.
  Result<Settings> FindByAppID(const std::string& application_id);
  // Sets the name on the row of that application while its name is still
  // empty (ErrNameAlreadySet otherwise, ResourceNotFound without a row), then
  // broadcasts "SPACE_UPDATED" with {space_name}.
  Error CreateName(const std::string& application_id, const std::string& name);
  // Writes name and schedule to the row of that application and returns the
  // stored row; broadcasts "SPACE_UPDATED" with {settings} only after a
  // successful write.
  Result<Settings> Update(const std::string& application_id, const Settings& settings);

 private:
  Result<Settings> first(std::string_view sql, const toolkit::database::Params& params);

  toolkit::database::Executor& db_;
  framework::EventSink* events_;
};

}  // namespace tavri::business::space
