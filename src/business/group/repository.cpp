#include "business/group/repository.hpp"

#include <pqxx/result>
#include <pqxx/row>

#include "toolkit/json.hpp"
#include "toolkit/log/logger.hpp"
#include "wire/json_limits.hpp"

namespace tavri::business::group {

namespace db = toolkit::database;

namespace {

// Rows of (group id, metadata as text). A group whose metadata is NULL or
// not a membership description is an error: sending a device a list with
// that group left out would take it out of the group.
Result<std::vector<Metadata>> readMetadata(const pqxx::result& rows) {
  std::vector<Metadata> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    const std::string id = row[0].as<std::string>();
    if (row[1].is_null()) return Errorf("reading metadata of group[{}]: null value", id);
    auto json = wire::ParseJson(row[1].as<std::string>());
    if (!json) return Errorf("reading metadata of group[{}]: invalid JSON", id);
    auto m = MetadataFromJson(*json);
    if (!m) return Errorf("reading metadata of group[{}]: {}", id, m.Err());
    out.push_back(std::move(m).Value());
  }
  return out;
}

}  // namespace

Result<std::vector<Metadata>> Repo::GetGroupMetadataByDeviceID(const std::string& device_id) {
  auto rows = db_->Find(
      "SELECT groups.id::text, groups.metadata::text FROM groups"
      " JOIN group_devices ON group_devices.group_id = groups.id"
      " WHERE group_devices.device_id = $1::uuid ORDER BY groups.id",
      {device_id});
  if (!rows) return rows.Err();
  return readMetadata(*rows);
}

Result<std::vector<Metadata>> Repo::LockGroupsOfDevice(const std::string& device_id) {
  // Rows are locked in the order of the sort, so two callers never wait on
  // each other's group rows crosswise.
  auto rows = db_->Find(
      "SELECT groups.id::text, groups.metadata::text FROM groups"
      " WHERE groups.id IN (SELECT group_id FROM group_devices WHERE device_id = $1::uuid)"
      " ORDER BY groups.id FOR UPDATE",
      {device_id});
  if (!rows) return rows.Err();
  return readMetadata(*rows);
}

Error Repo::UpdateMetadata(const std::string& group_id, const Metadata& metadata) {
  auto n = db_->Update(
      "UPDATE groups SET metadata = $2::jsonb, updated_at = $3::timestamptz WHERE id = $1::uuid",
      {group_id, toolkit::json::Dump(ToJson(metadata)), toolkit::FormatTime(clock_->Now())});
  if (!n) return Errorf("updating device: {}", n.Err());
  if (*n == 0) return ErrNotFound;
  return {};
}

Result<std::vector<Metadata>> LockedMembership(db::Executor& tx, const std::string& device_id) {
  if (Error err = device::Repo(tx, nullptr, nullptr, nullptr).Lock(device_id)) {
    return Errorf("locking device[{}]: {}", device_id, err);
  }
  auto groups = Repo(tx).GetGroupMetadataByDeviceID(device_id);
  if (!groups) return Errorf("loading groups of device[{}]: {}", device_id, groups.Err());
  return groups;
}

Error SendMembership(db::Executor& tx, const std::string& device_id, device::MQTTService& service) {
  auto groups = LockedMembership(tx, device_id);
  if (!groups) return groups.Err();
  // The device's own error is returned as is, for the caller to name the device.
  return service.Grouper(ToSetGroups(*groups)).Err();
}

}  // namespace tavri::business::group
