#pragma once
// The device record: one row of the "devices" table, its JSON-valued columns,
// the device states and the two views built from it (the API view shown to
// the front end and the console view mirrored into the console's device list).
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/console/device_list.hpp"
#include "toolkit/error.hpp"
#include "wire/json_limits.hpp"

namespace tavri::business::device {

using Json = wire::Json;

// Times of a record. The default value (the epoch) means "unset": it is
// stored as NULL and shown as the year-1 zero time.
using Time = std::chrono::system_clock::time_point;
inline constexpr Time kZeroTime{};
inline bool IsZeroTime(Time t) { return t == kZeroTime; }

// Device state. A state is always one of the constants below when it comes
// from this service; rows may hold other text (a newer or older install).
using State = std::string;
inline constexpr const char kReadyToAdd[] = "READY_TO_ADD";
inline constexpr const char kGettingReady[] = "GETTING_READY";
inline constexpr const char kConnected[] = "CONNECTED";
inline constexpr const char kDisconnected[] = "DISCONNECTED";
inline constexpr const char kRestarting[] = "RESTARTING";
inline constexpr const char kUpdating[] = "UPDATING";
inline constexpr const char kManagedByOther[] = "MANAGED_BY_OTHER";

// Live status (column "info").
struct Info {
  bool Locating = false;
  std::int64_t Volume = 0;
  std::string Source;
  bool StreamPlaying = false;
  std::string Service;
  std::string UpgradeStatus;
  bool operator==(const Info&) const = default;
};

// Network details (column "extra_info").
struct ExtraInfo {
  std::string WifiIP;  // left out of the JSON when empty
  std::string EthIP;
  std::string WifiMac;
  std::string EthMac;
  std::string OutgoingIFace;
  std::string OutgoingIP;
  std::string OutgoingMac;
  std::int64_t Uptime = 0;  // seconds
  std::string Version;
  std::string LinkedSSID;
  std::int64_t LinkQuality = 0;
  std::string Platform;
  std::string Model;
  bool operator==(const ExtraInfo&) const = default;
};

// The current track (column "now_playing").
struct Track {
  std::string Title;  // JSON key "song"
  std::string Artist;
  std::string Album;
  std::int64_t Length = 0;
  std::int64_t Current = 0;
  std::string CoverPath;
  bool operator==(const Track&) const = default;
};

// The JSON text of each column: every key, zero values included.
Json ToJson(const Info& v);
Json ToJson(const ExtraInfo& v);
Json ToJson(const Track& v);
// Keys are matched without regard to case; unknown keys are ignored; a member
// of the wrong type fails.
Result<Info> InfoFromJson(const Json& j);
Result<ExtraInfo> ExtraInfoFromJson(const Json& j);
Result<Track> TrackFromJson(const Json& j);

// The album-art path shown for a track: "/api/v1/albumart/<track id>", the
// track id being the MD5 name-based UUID (URL namespace) of artist + album.
std::string AlbumArtTrackID(std::string_view artist, std::string_view album);

// The API view shown by the REST API and the live events.
struct API {
  std::string ID, Name, Mac, Platform, SysID, GUID, Firmware, IP;
  device::State State;
  std::vector<std::string> Groups;  // left out when empty
  std::string Username;
  device::Info Info;
  device::ExtraInfo ExtraInfo;
  Track NowPlaying;
  Time BootTime, UpdatedAt, AdoptedAt, CreatedAt;
};
Json ToJson(const API& v);

// RFC 3339 with fractional seconds (trailing zeros dropped); an unset time
// gives "0001-01-01T00:00:00Z".
std::string FormatTime(Time t);
// Unix seconds; an unset time gives -62135596800 (the year-1 zero time).
std::int64_t UnixSeconds(Time t);

struct Device {
  std::string ID;  // canonical UUID text
  std::string Name;
  std::string Mac;  // 12 upper-case hex digits
  std::string Platform;
  std::string SysID;
  std::string GUID;  // canonical UUID text, empty when unknown (stored as NULL)
  std::string Firmware;
  std::string IP;
  device::State State;
  device::Info Info;
  device::ExtraInfo ExtraInfo;
  Track NowPlaying;
  std::string Username;
  // The stored (sealed) form as read from the table; see PasswordSealer. A
  // record being created or saved may carry a clear password: the repository
  // seals it on every write.
  std::string Password;
  std::string Fingerprint;
  // The autolink record as received; nullopt when the device never announced one.
  std::optional<std::string> Autolink;
  bool PendingRestore = false;
  Time BootTime, UpdatedAt, AdoptedAt, CreatedAt;

  API ToAPI() const;
  framework::console::Device ToVelmo() const;
  bool AutolinkCapable() const { return Autolink.has_value(); }
  // "ethernet", "wifi" or "unknown".
  std::string ConnType() const;
  bool IsRestored() const { return PendingRestore; }
  // "[name] platform[..] mac[..] ip[..] state[..] fw[..]", for logs.
  std::string String() const;
};

struct DeviceWithGroups : Device {
  std::vector<std::string> Groups;  // group ids
  API ToAPI() const;
};

inline const Error ErrNotFound = Error::Sentinel("device entry not found");
inline const Error ErrInvalidMacFormat = Error::Sentinel("unexpected mac format");
inline const Error ErrUnknownDevice = Error::Sentinel("unknown device");

// "Tavri Drivebox" for "aa03", "Tavri Streamdock" for "aa04" and "aa05";
// ErrUnknownDevice otherwise (case matters).
Result<std::string> DefaultName(std::string_view sys_id);

// "aa:bb:cc:dd:ee:0f" (any separators) -> "AABBCCDDEE0F"; ErrInvalidMacFormat
// for anything that is not 17 characters with letters and digits between the
// separators.
Result<std::string> UnformatMac(std::string_view mac);

// How an adoption was asked for: 1 normal, 2 standalone; other values are neither.
struct AdoptionType {
  int Value = 0;
  bool IsNormal() const { return Value == 1; }
  bool IsStandalone() const { return Value == 2; }
  bool operator==(const AdoptionType&) const = default;
};
inline constexpr AdoptionType kAdoptionNormal{1};
inline constexpr AdoptionType kAdoptionStandalone{2};

}  // namespace tavri::business::device

template <>
struct fmt::formatter<tavri::business::device::Device> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tavri::business::device::Device& d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(d.String(), ctx);
  }
};
