#pragma once
// Group records: the group row with its shared playback settings, a group's
// membership description as stored in its "metadata" column and as sent to
// its member devices ("set_groups"), and the request bodies of the group API.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "business/device/actions.hpp"
#include "toolkit/error.hpp"
#include "toolkit/http/validate.hpp"
#include "wire/json_limits.hpp"

namespace tavri::business::group {

using Json = wire::Json;

// Every group plays on this port.
inline constexpr std::int64_t kMulticastPort = 3567;

// One member of a group.
struct GroupDevInfo {
  std::string Type;  // the device's platform code
  std::string Mac;
  std::string Name;
  std::string IP;
  bool operator==(const GroupDevInfo&) const = default;
};

// JSON keys: group_id, name, multicast_ip, multicast_port, device_count,
// devices (each {type, mac, name, ip}).
struct Metadata {
  std::string GroupID;
  std::string Name;
  std::string MulticastIP;
  std::int64_t MulticastPort = 0;
  std::int64_t DeviceCount = 0;
  std::vector<GroupDevInfo> DeviceInfo;
  bool operator==(const Metadata&) const = default;
};

Json ToJson(const Metadata& m);
Result<Metadata> MetadataFromJson(const Json& j);

// The "set_groups" form of a membership list, field by field.
std::vector<device::MqttGroup> ToSetGroups(const std::vector<Metadata>& groups);

// True when both lists hold the same groups (by id) with the same member
// MACs, in any order.
bool SameMembership(const std::vector<Metadata>& a, const std::vector<Metadata>& b);

using Time = std::chrono::system_clock::time_point;

// JSON keys: volume, volume_limit, source.
struct Settings {
  std::int64_t Volume = 0;
  std::int64_t VolumeLimit = 0;
  std::string Source;
  bool operator==(const Settings&) const = default;
};

// What a new group starts with.
inline Settings DefaultSettings() {
  return {50, 100, "streaming"};
}

Json ToJson(const Settings& s);
Result<Settings> SettingsFromJson(const Json& j);

// A row of "groups".
struct Group {
  std::string ID;
  std::string Name;
  group::Settings Settings;
  group::Metadata Metadata;
  std::optional<Time> UpdatedAt, CreatedAt;  // none: NULL in the row
};

// The API view of a group: the row and the ids of its members; `Devices` is
// absent (JSON null) when the group has none.
struct GroupWithDevices : Group {
  std::optional<std::vector<std::string>> Devices;
};

// {id, name, settings, metadata, updated_at, created_at, devices}.
Json ToJson(const GroupWithDevices& g);

// A row of "group_devices".
struct GroupDevice {
  std::string DeviceID;
  std::string GroupID;
  bool operator==(const GroupDevice&) const = default;
};
Json ToJson(const GroupDevice& r);

// Body of a group creation. "required" on the list asks for its presence:
// an empty list is a group without members.
struct NewGroup {
  std::string Name;
  std::optional<std::vector<std::string>> Devices;
  static const toolkit::http::Schema<NewGroup>& Describe();
};

struct DeviceChanges {
  std::vector<std::string> Add;
  std::vector<std::string> Delete;
  static const toolkit::http::Schema<DeviceChanges>& Describe();
};

// Body of a group update: a new name, and members to add and to remove.
struct UpdateGroup {
  std::optional<std::string> Name;
  DeviceChanges Devices;
  static const toolkit::http::Schema<UpdateGroup>& Describe();
};

}  // namespace tavri::business::group
