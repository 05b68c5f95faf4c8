/*
 * Converts group records between C++ structs and JSON, and compares membership lists. The
 * MetadataFromJson and SettingsFromJson readers go through the same small helpers, which report a
 * bad member as an Error; each reader then wraps it once with the name of what was being read.
 * Absent members are accepted, so the struct defaults decide what a sparse document means.
 * ToSetGroups turns the same metadata into the message form sent to devices, and SameMembership
 * reduces two lists to sets before comparing them. The Describe methods hold the field tables for
 * the request bodies.
 */
#include "business/group/group.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

#include "toolkit/log/logger.hpp"
#include "wire/dcpv4_message.hpp"

namespace tavri::business::group {

namespace {

// Members are found without regard to case; absent and null members leave
// the field as it is; a member of the wrong JSON type fails.
Error readString(const Json& j, std::string_view key, std::string& out) {
  const Json* m = wire::FindMember(j, key);
  if (!m || m->is_null()) return {};
  if (!m->is_string()) return Errorf("member {} is not a string", key);
  out = m->get<std::string>();
  return {};
}

// Same contract as readString: `out` is written only after the value has been accepted, so the
// caller's default survives an absent or null member.
Error readInt(const Json& j, std::string_view key, std::int64_t& out) {
  const Json* m = wire::FindMember(j, key);
  if (!m || m->is_null()) return {};
  auto v = wire::dcpv4::IntegerPart(*m);
  if (!v) return Errorf("member {} is not a number", key);
  out = *v;
  return {};
}

Result<GroupDevInfo> devInfoFromJson(const Json& j) {
  if (!j.is_object()) return Error::New("member devices holds a non-object");
  GroupDevInfo d;
  // Each key is paired with the address of the field it fills, so a new text field needs only one
  // more pair here, plus its counterpart in ToJson.
  for (auto [key, out] : {std::pair{"type", &d.Type}, std::pair{"mac", &d.Mac},
                          std::pair{"name", &d.Name}, std::pair{"ip", &d.IP}}) {
    if (Error e = readString(j, key, *out)) return e;
  }
  return d;
}

// Canonical forms for comparing what a device reports with what is stored:
// group ids in lower case, MACs as upper-case digits without separators.
std::string canonicalID(std::string_view id) {
  std::string out;
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char c : id) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

std::string canonicalMac(std::string_view mac) {
  std::string out;
  for (char c : mac) {
    // Dropping the separators makes the common notations equal: "aa:bb:0c", "AA-BB-0C" and
    // "aabb.0c" each become "AABB0C" or its digits in the same form.
    if (c == ':' || c == '-' || c == '.') continue;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

using Membership = std::set<std::pair<std::string, std::set<std::string>>>;

// Nested sets make order and repeats irrelevant: a MAC listed twice counts once. A group without
// members still yields an entry with an empty set, so it differs from the group being absent.
// Names, addresses, ports and device counts are not compared.
Membership membership(const std::vector<Metadata>& groups) {
  Membership out;
  for (const auto& g : groups) {
    std::set<std::string> macs;
    for (const auto& d : g.DeviceInfo) macs.insert(canonicalMac(d.Mac));
    out.emplace(canonicalID(g.GroupID), std::move(macs));
  }
  return out;
}

}  // namespace

Json ToJson(const Metadata& m) {
  // Starts as an array so that a group without members is written as [] and not as null.
  Json devices = Json::array();
  for (const auto& d : m.DeviceInfo) {
    devices.push_back(Json{{"type", d.Type}, {"mac", d.Mac}, {"name", d.Name}, {"ip", d.IP}});
  }
  Json j = Json::object();
  j["group_id"] = m.GroupID;
  j["name"] = m.Name;
  j["multicast_ip"] = m.MulticastIP;
  j["multicast_port"] = m.MulticastPort;
  // Written as stored, not computed from DeviceInfo; whoever changes the member list must also set
  // DeviceCount.
  j["device_count"] = m.DeviceCount;
  j["devices"] = std::move(devices);
  return j;
}

// An empty object is accepted and gives empty strings, zeros and no members. One malformed entry
// in "devices" fails the whole record, so a caller never gets a shortened member list.
Result<Metadata> MetadataFromJson(const Json& j) {
  auto fail = [](const Error& cause) { return Errorf("unmarshalling group metadata: {}", cause); };
  if (!j.is_object()) return fail(Error::New("not a JSON object"));
  Metadata m;
  if (Error e = readString(j, "group_id", m.GroupID)) return fail(e);
  if (Error e = readString(j, "name", m.Name)) return fail(e);
  if (Error e = readString(j, "multicast_ip", m.MulticastIP)) return fail(e);
  if (Error e = readInt(j, "multicast_port", m.MulticastPort)) return fail(e);
  if (Error e = readInt(j, "device_count", m.DeviceCount)) return fail(e);
  if (const Json* devices = wire::FindMember(j, "devices"); devices && !devices->is_null()) {
    if (!devices->is_array()) return fail(Error::New("member devices is not a list"));
    for (const Json& d : *devices) {
      auto info = devInfoFromJson(d);
      if (!info) return fail(info.Err());
      m.DeviceInfo.push_back(std::move(info).Value());
    }
  }
  return m;
}

std::vector<device::MqttGroup> ToSetGroups(const std::vector<Metadata>& groups) {
  std::vector<device::MqttGroup> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    device::MqttGroup m;
    m.group_id = g.GroupID;
    m.name = g.Name;
    m.multicast_ip = g.MulticastIP;
    m.multicast_port = g.MulticastPort;
    m.dev_count = g.DeviceCount;
    // The braces fill the target by position, so the order type, MAC, name, IP has to match its
    // declaration.
    for (const auto& d : g.DeviceInfo) m.dev_info.push_back({d.Type, d.Mac, d.Name, d.IP});
    out.push_back(std::move(m));
  }
  return out;
}

bool SameMembership(const std::vector<Metadata>& a, const std::vector<Metadata>& b) {
  return membership(a) == membership(b);
}

Json ToJson(const Settings& s) {
  Json j = Json::object();
  j["volume"] = s.Volume;
  j["volume_limit"] = s.VolumeLimit;
  j["source"] = s.Source;
  return j;
}

// Fields that are missing come out as 0 or an empty string, not as the values of DefaultSettings:
// {"source":"x"} reads as volume 0 and limit 0.
Result<Settings> SettingsFromJson(const Json& j) {
  auto fail = [](const Error& cause) { return Errorf("unmarshalling group settings: {}", cause); };
  if (!j.is_object()) return fail(Error::New("not a JSON object"));
  Settings s;
  if (Error e = readInt(j, "volume", s.Volume)) return fail(e);
  if (Error e = readInt(j, "volume_limit", s.VolumeLimit)) return fail(e);
  if (Error e = readString(j, "source", s.Source)) return fail(e);
  return s;
}

Json ToJson(const GroupWithDevices& g) {
  auto time = [](const std::optional<Time>& t) {
    return t ? Json(toolkit::FormatTime(*t)) : Json(nullptr);
  };
  Json j = Json::object();
  j["id"] = g.ID;
  j["name"] = g.Name;
  j["settings"] = ToJson(g.Settings);
  j["metadata"] = ToJson(g.Metadata);
  j["updated_at"] = time(g.UpdatedAt);
  j["created_at"] = time(g.CreatedAt);
  // No list gives null, while a list that is present but empty gives [].
  j["devices"] = g.Devices ? Json(*g.Devices) : Json(nullptr);
  return j;
}

Json ToJson(const GroupDevice& r) {
  return Json{{"device_id", r.DeviceID}, {"group_id", r.GroupID}};
}

// The function-local static is built on the first call, with thread-safe initialisation, and the
// same object is returned afterwards, so callers may keep the reference.
const toolkit::http::Schema<NewGroup>& NewGroup::Describe() {
  static const auto s = toolkit::http::Schema<NewGroup>("NewGroup")
                            .Field("Name", "name", &NewGroup::Name, "required")
                            .Field("Devices", "devices", &NewGroup::Devices, "required");
  return s;
}

const toolkit::http::Schema<DeviceChanges>& DeviceChanges::Describe() {
  static const auto s = toolkit::http::Schema<DeviceChanges>("DeviceChanges")
                            .Field("Add", "add", &DeviceChanges::Add)
                            .Field("Delete", "delete", &DeviceChanges::Delete);
  return s;
}

// Neither field is marked "required", unlike in NewGroup, so a body may carry just a name or just
// member changes.
const toolkit::http::Schema<UpdateGroup>& UpdateGroup::Describe() {
  static const auto s = toolkit::http::Schema<UpdateGroup>("UpdateGroup")
                            .Field("Name", "name", &UpdateGroup::Name)
                            .Field("Devices", "devices", &UpdateGroup::Devices);
  return s;
}

}  // namespace tavri::business::group
