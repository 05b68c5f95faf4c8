/*
 * Converts device records between their forms: JSON columns to structs and back, and a stored
 * record to the API's view or the console framework's. The ToJson and FromJson functions for the
 * column types are pairs that must agree on member names, and the reading side goes through
 * Reader, which keeps the first type error for one check at the end. Helpers for default names,
 * MAC text and album art ids complete the set; core.cpp relies on the first two when it builds a
 * candidate.
 */
#include "business/device/device.hpp"

#include <boost/uuid/name_generator_md5.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "toolkit/log/logger.hpp"

namespace tavri::business::device {

namespace {

// Readers of the JSON columns: a member found without regard to case must
// have the right JSON type; absent and null members leave the field as is.
class Reader {
 public:
  // Keeps a reference to the JSON and a view of the label, so both must outlive the reader.
  Reader(const Json& j, std::string_view what) : j_(j), what_(what) {}

  void Str(std::string_view key, std::string& out) {
    if (const Json* m = find(key)) {
      if (m->is_string()) {
        out = m->get<std::string>();
      } else {
        fail(key, "a string");
      }
    }
  }
  void Int(std::string_view key, std::int64_t& out) {
    if (const Json* m = find(key)) {
      // An unsigned number also counts as an integer, and one above INT64_MAX would turn negative
      // on conversion: 9223372036854775808 is therefore refused, while 9223372036854775807 passes.
      if (m->is_number_integer() && !(m->is_number_unsigned() && m->get<std::uint64_t>() > INT64_MAX)) {
        out = m->get<std::int64_t>();
      } else {
        fail(key, "an integer");
      }
    }
  }
  void Bool(std::string_view key, bool& out) {
    if (const Json* m = find(key)) {
      if (m->is_boolean()) {
        out = m->get<bool>();
      } else {
        fail(key, "a boolean");
      }
    }
  }

  Error Err() const { return err_; }

 private:
  // Once an error is recorded this finds nothing, so the remaining reads do nothing and the first
  // error is the one reported. A caller can thus read all its fields and check Err once.
  const Json* find(std::string_view key) {
    if (err_ || !j_.is_object()) return nullptr;
    const Json* m = wire::FindMember(j_, key);
    return (m && !m->is_null()) ? m : nullptr;
  }
  void fail(std::string_view key, std::string_view want) {
    if (!err_) err_ = Errorf("unmarshalling {}: member {} is not {}", what_, key, want);
  }

  const Json& j_;
  std::string_view what_;
  Error err_;
};

// Null is accepted as well as an object; with no members to find, the result is a struct with its
// default values.
Error checkObject(const Json& j, std::string_view what) {
  if (j.is_object() || j.is_null()) return {};
  return Errorf("unmarshalling {}: not a JSON object", what);
}

}  // namespace

Json ToJson(const Info& v) {
  Json j = Json::object();
  j["locating"] = v.Locating;
  j["volume"] = v.Volume;
  j["source"] = v.Source;
  j["stream_playing"] = v.StreamPlaying;
  j["service"] = v.Service;
  j["upgrade_status"] = v.UpgradeStatus;
  return j;
}

Json ToJson(const ExtraInfo& v) {
  Json j = Json::object();
  // Left out when empty, unlike the other members. ExtraInfoFromJson takes an absent member as
  // unchanged, so the value is still empty after a round trip.
  if (!v.WifiIP.empty()) j["wifi_ip"] = v.WifiIP;
  j["eth_ip"] = v.EthIP;
  j["wifi_mac"] = v.WifiMac;
  j["eth_mac"] = v.EthMac;
  j["outgoing_iface"] = v.OutgoingIFace;
  j["outgoing_ip"] = v.OutgoingIP;
  j["outgoing_mac"] = v.OutgoingMac;
  j["uptime"] = v.Uptime;
  j["version"] = v.Version;
  j["linked_ssid"] = v.LinkedSSID;
  j["link_quality"] = v.LinkQuality;
  j["platform"] = v.Platform;
  j["model"] = v.Model;
  return j;
}

Json ToJson(const Track& v) {
  Json j = Json::object();
  j["song"] = v.Title;
  j["artist"] = v.Artist;
  j["album"] = v.Album;
  j["length"] = v.Length;
  j["current"] = v.Current;
  j["cover_path"] = v.CoverPath;
  return j;
}

Result<Info> InfoFromJson(const Json& j) {
  if (Error e = checkObject(j, "info")) return e;
  Info v;
  Reader r(j, "info");
  r.Bool("locating", v.Locating);
  r.Int("volume", v.Volume);
  r.Str("source", v.Source);
  r.Bool("stream_playing", v.StreamPlaying);
  r.Str("service", v.Service);
  r.Str("upgrade_status", v.UpgradeStatus);
  if (Error e = r.Err()) return e;
  return v;
}

Result<ExtraInfo> ExtraInfoFromJson(const Json& j) {
  if (Error e = checkObject(j, "extra info")) return e;
  ExtraInfo v;
  Reader r(j, "extra info");
  r.Str("wifi_ip", v.WifiIP);
  r.Str("eth_ip", v.EthIP);
  r.Str("wifi_mac", v.WifiMac);
  r.Str("eth_mac", v.EthMac);
  r.Str("outgoing_iface", v.OutgoingIFace);
  r.Str("outgoing_ip", v.OutgoingIP);
  r.Str("outgoing_mac", v.OutgoingMac);
  r.Int("uptime", v.Uptime);
  r.Str("version", v.Version);
  r.Str("linked_ssid", v.LinkedSSID);
  r.Int("link_quality", v.LinkQuality);
  r.Str("platform", v.Platform);
  r.Str("model", v.Model);
  if (Error e = r.Err()) return e;
  return v;
}

Result<Track> TrackFromJson(const Json& j) {
  if (Error e = checkObject(j, "now_playing track")) return e;
  Track v;
  Reader r(j, "now_playing track");
  r.Str("song", v.Title);
  r.Str("artist", v.Artist);
  r.Str("album", v.Album);
  r.Int("length", v.Length);
  r.Int("current", v.Current);
  r.Str("cover_path", v.CoverPath);
  if (Error e = r.Err()) return e;
  return v;
}

// A name-based MD5 UUID: the same artist and album give the same id on each call, so nothing has
// to be stored to find it again. The bytes are hashed as given, so a difference in case or spacing
// gives another id.
std::string AlbumArtTrackID(std::string_view artist, std::string_view album) {
  boost::uuids::name_generator_md5 gen(boost::uuids::ns::url());
  std::string name;
  name.reserve(artist.size() + album.size());
  name.append(artist).append(album);
  return boost::uuids::to_string(gen(name.data(), name.size()));
}

std::string FormatTime(Time t) {
  // The zero time is caught first and written as a fixed year-1 text, so it does not reach the
  // general formatter.
  if (IsZeroTime(t)) return "0001-01-01T00:00:00Z";
  return toolkit::FormatTime(t);
}

std::int64_t UnixSeconds(Time t) {
  // Seconds between the year-1 zero time and the Unix epoch.
  constexpr std::int64_t kZeroTimeUnix = -62135596800;
  if (IsZeroTime(t)) return kZeroTimeUnix;
  // floor rounds towards the past, also before 1970: half a second before the epoch gives -1,
  // where a plain cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

Json ToJson(const API& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["mac"] = v.Mac;
  j["platform"] = v.Platform;
  j["sys_id"] = v.SysID;
  j["guid"] = v.GUID;
  j["firmware"] = v.Firmware;
  j["ip"] = v.IP;
  j["state"] = v.State;
  // Present only when there are groups. Device::ToAPI does not fill them, DeviceWithGroups::ToAPI
  // does, so a reader must accept a missing member.
  if (!v.Groups.empty()) j["groups"] = v.Groups;
  j["username"] = v.Username;
  j["info"] = ToJson(v.Info);
  j["extra_info"] = ToJson(v.ExtraInfo);
  j["now_playing"] = ToJson(v.NowPlaying);
  j["boot_time"] = FormatTime(v.BootTime);
  j["updated_at"] = FormatTime(v.UpdatedAt);
  j["adopted_at"] = FormatTime(v.AdoptedAt);
  j["created_at"] = FormatTime(v.CreatedAt);
  return j;
}

// Copies field by field and does not take over the password. A new field shows up in the API only
// if it is added both here and in ToJson. A track without a cover path keeps it empty and gets no
// art address.
API Device::ToAPI() const {
  API a;
  a.ID = ID;
  a.Name = Name;
  a.Mac = Mac;
  a.Platform = Platform;
  a.SysID = SysID;
  a.GUID = GUID;
  a.Firmware = Firmware;
  a.IP = IP;
  a.State = State;
  a.Username = Username;
  a.Info = Info;
  a.ExtraInfo = ExtraInfo;
  a.NowPlaying = NowPlaying;
  // The device's own cover path means nothing to the front end; it fetches
  // the art from this service instead.
  if (!a.NowPlaying.CoverPath.empty()) {
    a.NowPlaying.CoverPath = "/api/v1/albumart/" + AlbumArtTrackID(NowPlaying.Artist, NowPlaying.Album);
  }
  a.BootTime = BootTime;
  a.UpdatedAt = UpdatedAt;
  a.AdoptedAt = AdoptedAt;
  a.CreatedAt = CreatedAt;
  return a;
}

API DeviceWithGroups::ToAPI() const {
  API a = Device::ToAPI();
  a.Groups = Groups;
  return a;
}

framework::console::Device Device::ToVelmo() const {
  framework::console::Device v;
  v.UniqueID = ID;
  v.Mac = Mac;
  v.IP = IP;
  v.Name = Name;
  v.Firmware = Firmware;
  v.Status = framework::console::VelmoState(State);
  // An unset time arrives as -62135596800, not 0, so the receiver must not take 0 as the sign for
  // unset.
  v.StartupTime = UnixSeconds(BootTime);
  v.AdoptionTime = UnixSeconds(AdoptedAt);
  v.GUID = GUID;
  v.Shortname = Platform;
  return v;
}

// The outgoing interface decides first: "eth0" gives "ethernet" even for a linked device, and
// "wlan0" gives "wifi". A linked device with any other interface, or none reported, still counts
// as "wifi"; the rest are "unknown".
std::string Device::ConnType() const {
  std::string_view iface = ExtraInfo.OutgoingIFace;
  if (iface.starts_with("eth")) return "ethernet";
  if (iface.starts_with("wlan") || AutolinkCapable()) return "wifi";
  return "unknown";
}

std::string Device::String() const {
  return fmt::format("[{}] platform[{}] mac[{}] ip[{}] state[{}] fw[{}]", Name, Platform, Mac, IP,
                     State, Firmware);
}

// Accepts the same sys ids as platformOf in core.cpp, and a new model has to be added to both: an
// id known only there would fail when its candidate is named. For "aa03" the result is "Tavri
// Drivebox".
Result<std::string> DefaultName(std::string_view sys_id) {
  std::string_view model;
  if (sys_id == "aa03") {
    model = "Drivebox";
  } else if (sys_id == "aa04" || sys_id == "aa05") {
    model = "Streamdock";
  } else {
    return ErrUnknownDevice;
  }
  return fmt::format("Tavri {}", model);
}

// Checks the shape only: 17 characters with letters or digits in the pairs. Letters beyond F pass,
// so NormalizeMac adds the hex test.
Result<std::string> UnformatMac(std::string_view mac) {
  if (mac.size() != 17) return ErrInvalidMacFormat;
  std::string out;
  out.reserve(12);
  for (std::size_t i = 0; i < mac.size(); ++i) {
    // Drops indexes 2, 5, 8, 11 and 14, which leaves 12 of the 17 characters.
    if (i % 3 == 2) continue;  // separator, whatever it is
    char c = mac[i];
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) {
      return ErrInvalidMacFormat;
    }
    out += c;
  }
  return out;
}

}  // namespace tavri::business::device
