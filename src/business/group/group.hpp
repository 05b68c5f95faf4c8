#pragma once
// Group records: a group's membership description as stored in its
// "metadata" column and as sent to its member devices ("set_groups").
#include <cstdint>
#include <string>
#include <vector>

#include "business/device/actions.hpp"
#include "toolkit/error.hpp"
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

}  // namespace tavri::business::group
