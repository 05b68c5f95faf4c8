#pragma once
// The backup file: {"Version":1,"Records":{"devices":[..],"groups":[..],
// "settings":{..}}} and a newline. Reading is pure (no database), so a
// hostile file is refused as a whole before a restore changes anything.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "business/device/device.hpp"
#include "business/space/core.hpp"
#include "toolkit/error.hpp"
#include "wire/json_limits.hpp"

namespace tavri::business::recovery {

using Json = wire::Json;

inline constexpr int kBackupVersion = 1;
inline constexpr char kDevicesTable[] = "devices";
inline constexpr char kGroupsTable[] = "groups";
inline constexpr char kSettingsTable[] = "settings";

inline const Error ErrReadingFile = Error::Sentinel("reading recovery file");
inline const Error ErrIncompatibleVer = Error::Sentinel("incompatible backup version");

// The file as read: the version and each table's JSON by table name.
struct Backup {
  std::int64_t Version = 0;
  Json Records = Json::object();
};

// A group of the backup: the members by MAC (12 upper-case hex digits).
struct BackupGroup {
  std::string ID;
  std::string Name;
  std::vector<std::string> Macs;
};

// The space settings of the backup, defaults filled in.
struct BackupSettings {
  std::string SpaceName;
  space::UpdateAutoRecovery Recovery;
};

// Every table decoded and checked; nullopt: the table is not in the file.
struct RestorePlan {
  std::optional<std::vector<device::Device>> Devices;
  std::optional<std::vector<BackupGroup>> Groups;
  std::optional<BackupSettings> Settings;
};

// One device record under the record's field names (ID, Name, .. CreatedAt).
Json DeviceToJson(const device::Device& d);

// The whole file: the tables in the order devices, groups, settings, with
// <, > and & escaped and one trailing newline.
std::string EncodeBackup(const Json& records);

// The first JSON value of `data` (anything after it is ignored) as a
// Backup; "decoding config: ..." when it is not one. Keys match without
// regard to case.
Result<Backup> ReadBackup(std::string_view data);

// The version, then every table: each decodes into its records, MACs are 12
// hex digits and none repeats, platforms are known, every group member is
// among the backup's devices, settings (defaults filled) pass the space
// rules. A failing table gives "restoring table[<name>]: <why>".
Result<RestorePlan> ValidateBackup(const Backup& backup);

// ReadBackup and ValidateBackup: what a restore checks before its first
// change, from the bytes alone.
Result<RestorePlan> DecodeBackup(std::string_view data);

}  // namespace tavri::business::recovery
