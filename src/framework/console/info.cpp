/*
 * Decodes a JSON body into an Info record and writes its storage part back out as JSON. DecodeInfo
 * names the wanted keys; object() looks each one up and calls the decode overload that fits the
 * target's type, which recurses into nested records, lists and maps. Missing keys and nulls keep
 * the target's default, while a wrong type ends the decoding with an error that names the path to
 * the value. No state is kept between calls.
 */
#include "framework/console/info.hpp"

#include <string_view>
#include <utility>

#include "toolkit/http/message.hpp"

namespace tavri::framework::console {
namespace {

using In = nlohmann::json;

// An exact key wins over one that differs only in case: with both "MAC" and "mac" present, "mac"
// is taken for "mac". The pointer refers into obj and is valid only as long as obj is; nullptr
// means the key is absent.
const In* member(const In& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (const auto& [k, v] : obj.items()) {
    if (toolkit::http::EqualFold(k, key)) return &v;
  }
  return nullptr;
}

// A text in the memory block's "free" reads: 'memory.free' expected type 'int', got 'string'. For
// the body itself the path is empty.
Error kindError(const std::string& path, std::string_view want, const In& got) {
  return Errorf("'{}' expected type '{}', got '{}'", path, want, got.type_name());
}

// Every decoder leaves its target unchanged for null, like a missing key.
Error decode(const In& v, std::string& out, const std::string& path);
Error decode(const In& v, bool& out, const std::string& path);
Error decode(const In& v, std::int64_t& out, const std::string& path);
Error decode(const In& v, double& out, const std::string& path);
Error decode(const In& v, Memory& out, const std::string& path);
Error decode(const In& v, CPU& out, const std::string& path);
Error decode(const In& v, Disk& out, const std::string& path);
Error decode(const In& v, SpaceFailedReason& out, const std::string& path);
Error decode(const In& v, Space& out, const std::string& path);
Error decode(const In& v, Storage& out, const std::string& path);
Error decode(const In& v, Hardware& out, const std::string& path);
Error decode(const In& v, Interface& out, const std::string& path);
Error decode(const In& v, Network& out, const std::string& path);
Error decode(const In& v, Firmware& out, const std::string& path);
Error decode(const In& v, Features::DeviceList& out, const std::string& path);
Error decode(const In& v, Features::InfoApis& out, const std::string& path);
Error decode(const In& v, Features& out, const std::string& path);

// The overloads must be declared above the templates: for targets such as std::string or bool,
// argument-dependent lookup would not find later ones in this namespace. The list template also
// has to precede the map one, so that a map of lists resolves.
template <class T>
Error decode(const In& v, std::vector<T>& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_array()) return kindError(path, "slice", v);
  // Replaces earlier content instead of appending; a null has already returned and leaves it
  // alone.
  out.clear();
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A null element leaves item at its default and is still appended, so positions and length
    // match the array.
    T item{};
    if (Error err = decode(v[i], item, path + "[" + std::to_string(i) + "]")) return err;
    out.push_back(std::move(item));
  }
  return {};
}

template <class T>
Error decode(const In& v, std::map<std::string, T>& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_object()) return kindError(path, "map", v);
  out.clear();
  for (const auto& [k, item] : v.items()) {
    // out[k] creates the entry before decoding, so a null value still leaves its key in the map
    // with a default value. On an error the entries made so far remain in out.
    if (Error err = decode(item, out[k], path + "[" + k + "]")) return err;
  }
  return {};
}

// Pairs a key with a typed target pointer; the pointer's type is what later selects the decode
// overload.
template <class T>
std::pair<const char*, T*> F(const char* key, T* target) {
  return {key, target};
}

// An object's members by key; the first failure wins.
template <class... P>
Error object(const In& v, const std::string& path, P... fields) {
  // Null counts as an empty object, so a whole nested record may be null and its target keeps its
  // defaults.
  if (v.is_null()) return {};
  if (!v.is_object()) return kindError(path, "struct", v);
  Error err;
  // Runs for every listed field in the order of the call, not of the document, and does nothing
  // once err is set. If both "free" and "total" are malformed, "free" is the one reported. Keys
  // that are not listed are ignored.
  auto one = [&](const auto& field) {
    if (err) return;
    if (const In* m = member(v, field.first)) {
      // The path grows on the way down: "tstorage", then "tstorage.disks", then
      // "tstorage.disks[1]", then "tstorage.disks[1].size" for the second disk. The top level has
      // an empty path and so adds no leading dot.
      err = decode(*m, *field.second, path.empty() ? field.first : path + "." + field.first);
    }
  };
  (one(fields), ...);
  return err;
}

Error decode(const In& v, std::string& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return kindError(path, "string", v);
  out = v.get<std::string>();
  return {};
}
// No conversion is tried: 0, 1 and the text "true" are errors here, just as a number is for a text
// field.
Error decode(const In& v, bool& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return kindError(path, "bool", v);
  out = v.get<bool>();
  return {};
}
// Whole numbers may arrive in floating-point form; their integer part counts.
Error decode(const In& v, std::int64_t& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_number()) return kindError(path, "int", v);
  out = v.is_number_float() ? static_cast<std::int64_t>(v.get<double>()) : v.get<std::int64_t>();
  return {};
}
Error decode(const In& v, double& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_number()) return kindError(path, "float64", v);
  // Integers are accepted too, so a reading sent as 45 becomes 45.0.
  out = v.get<double>();
  return {};
}
Error decode(const In& v, Memory& m, const std::string& p) {
  return object(v, p, F("free", &m.free), F("total", &m.total), F("available", &m.available));
}
Error decode(const In& v, CPU& c, const std::string& p) {
  return object(v, p, F("currentload", &c.currentload), F("temperature", &c.temperature));
}
Error decode(const In& v, Disk& d, const std::string& p) {
  return object(v, p, F("healthy", &d.healthy), F("model", &d.model), F("poweronhrs", &d.poweronhrs),
                F("rpm", &d.rpm), F("sata", &d.sata), F("serial", &d.serial), F("size", &d.size),
                F("slot", &d.slot), F("state", &d.state), F("temperature", &d.temperature), F("type", &d.type));
}
Error decode(const In& v, SpaceFailedReason& r, const std::string& p) {
  return object(v, p, F("type", &r.type), F("level", &r.level), F("slot", &r.slot));
}
Error decode(const In& v, Space& s, const std::string& p) {
  return object(v, p, F("device", &s.device), F("health", &s.health), F("action", &s.action),
                F("space_type", &s.space_type), F("total_bytes", &s.total_bytes), F("used_bytes", &s.used_bytes),
                F("estimate", &s.estimate), F("progress", &s.progress), F("reasons", &s.reasons));
}
Error decode(const In& v, Storage& s, const std::string& p) {
  return object(v, p, F("disks", &s.disks), F("space", &s.space));
}
Error decode(const In& v, Hardware& h, const std::string& p) {
  return object(v, p, F("sysid", &h.sysid), F("name", &h.name), F("shortname", &h.shortname),
                F("firmwareVersion", &h.firmwareVersion), F("isTavrios", &h.isTavrios),
                F("debianCodename", &h.debianCodename));
}
Error decode(const In& v, Interface& i, const std::string& p) {
  return object(v, p, F("address", &i.address), F("netmask", &i.netmask), F("family", &i.family), F("mac", &i.mac),
                F("internal", &i.internal), F("cidr", &i.cidr), F("scopeid", &i.scopeid));
}
Error decode(const In& v, Network& n, const std::string& p) { return object(v, p, F("interfaces", &n.interfaces)); }
Error decode(const In& v, Firmware& f, const std::string& p) {
  return object(v, p, F("token", &f.token), F("releaseChannel", &f.releaseChannel));
}
Error decode(const In& v, Features::DeviceList& d, const std::string& p) {
  return object(v, p, F("partialUpdates", &d.partialUpdates), F("autolinkDevices", &d.autolinkDevices),
                F("dcp4Events", &d.dcp4Events));
}
Error decode(const In& v, Features::InfoApis& a, const std::string& p) {
  return object(v, p, F("firmwareUpdate", &a.firmwareUpdate));
}
Error decode(const In& v, Features& f, const std::string& p) {
  return object(v, p, F("supportForm", &f.supportForm), F("notifications", &f.notifications),
                F("deviceList", &f.deviceList), F("mfa", &f.mfa), F("sharedTokens", &f.sharedTokens),
                F("infoApis", &f.infoApis));
}

// Writes every key, defaults included, so a value missing from the input reappears as its default.
// Braced pairs that start with a text become a JSON object.
Json diskJson(const Disk& d) {
  return Json{{"healthy", d.healthy},         {"model", d.model}, {"poweronhrs", d.poweronhrs},
              {"rpm", d.rpm},                 {"sata", d.sata},   {"serial", d.serial},
              {"size", d.size},               {"slot", d.slot},   {"state", d.state},
              {"temperature", d.temperature}, {"type", d.type}};
}

Json spaceJson(const Space& s) {
  Json reasons = Json::array();
  for (const auto& r : s.reasons) reasons.push_back(Json{{"type", r.type}, {"level", r.level}, {"slot", r.slot}});
  // An empty list of reasons is written as null, not as []; a reader has to accept both null and
  // an array.
  return Json{{"device", s.device},
              {"health", s.health},
              {"action", s.action},
              {"space_type", s.space_type},
              {"total_bytes", s.total_bytes},
              {"used_bytes", s.used_bytes},
              {"estimate", s.estimate},
              {"progress", s.progress},
              {"reasons", s.reasons.empty() ? Json(nullptr) : reasons}};
}

}  // namespace

// A body of null decodes without an error into an Info that holds only defaults, so success does
// not prove that fields were present. An array or a text as body fails with the type 'struct'
// expected.
Result<Info> DecodeInfo(const nlohmann::json& body) {
  Info i;
  Error err = object(body, "", F("name", &i.Name), F("mac", &i.Mac), F("anonymous_device_id", &i.AnonymousDeviceID),
                     F("deviceId", &i.DeviceID), F("isInternalUser", &i.IsInternalUser),
                     F("hasInternet", &i.HasInternet), F("isSetup", &i.IsSetup), F("uptime", &i.Uptime),
                     F("memory", &i.Memory), F("cpu", &i.CPU), F("tstorage", &i.TStorage),
                     F("hardware", &i.Hardware), F("network", &i.Network), F("firmware", &i.Firmware),
                     F("features", &i.Features), F("timezone", &i.Timezone));
  // The partly filled record is dropped on failure; a caller gets either a complete decode or the
  // error.
  if (err) return err;
  return i;
}

// Not a mirror of the decoder: the volumes are read from the key "space" but written under
// "spaces". Storage without disks or volumes gives null for both keys, whether the input had empty
// arrays, nulls or nothing.
Json ToJson(const Storage& s) {
  Json disks = Json::array();
  for (const auto& d : s.disks) disks.push_back(diskJson(d));
  Json spaces = Json::array();
  for (const auto& sp : s.space) spaces.push_back(spaceJson(sp));
  return Json{{"disks", s.disks.empty() ? Json(nullptr) : disks}, {"spaces", s.space.empty() ? Json(nullptr) : spaces}};
}

}  // namespace tavri::framework::console
