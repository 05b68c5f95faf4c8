#pragma once
// The console core keeps a list of the audio devices each application manages
// and shows it on the console. VelmoDevList mirrors the device records into it;
// the records stay the authority, so a failed mirror is only logged and the
// next change of the same device sends the whole entry again.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/error.hpp"
#include "toolkit/log/logger.hpp"
#include "wire/json_limits.hpp"

namespace tavri::framework::console {

// The name under which this application's devices are listed.
inline constexpr std::string_view kDeviceListApplication = "tavri-play";

inline constexpr std::string_view kFirmwareUpToDate = "upToDate";
inline constexpr std::string_view kFirmwareUpdateAvailable = "updateAvailable";

struct FirmwareUpdateInfo {
  std::string version, releaseNotesURL;
  bool operator==(const FirmwareUpdateInfo&) const = default;
};

struct DeviceMetadata {
  std::int64_t wifiExperience = 0;
  bool has2_4GHz = false, has5GHz = false;
  bool operator==(const DeviceMetadata&) const = default;
};

struct DeviceFeatures {
  bool homeKit = false;
  bool operator==(const DeviceFeatures&) const = default;
};

// One entry of the console core's device list. Empty and zero fields are left
// out of its JSON.
struct Device {
  std::string UniqueID, Mac, IP, Name, Status, FirmwareStatus;
  std::optional<FirmwareUpdateInfo> UpdateAvailable;
  std::string Firmware;
  std::int64_t StartupTime = 0, AdoptionTime = 0;
  std::string GUID, Shortname;
  std::optional<DeviceMetadata> Metadata;
  std::optional<DeviceFeatures> Features;
  bool operator==(const Device&) const = default;
};

wire::Json ToJson(const Device& d);
// The log form: "uniqueId[..] mac[..] ..." with only the fields that are set.
std::string Text(const Device& d);

// The console core's status of a device state ("CONNECTED", "UPDATING", ...).
std::string VelmoState(std::string_view device_state);

// What the bridge needs of the console core; the console calls implement it.
class DeviceListManager {
 public:
  virtual ~DeviceListManager() = default;
  virtual Error UpdateDevices(const std::string& application,
                              const std::vector<Device>& devices) = 0;
  virtual Error RemoveDevice(const std::string& application, const std::string& mac) = 0;
};

struct VelmoDevListOptions {
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

class VelmoDevList {
 public:
  // `log` is the "velmo" topic logger.
  VelmoDevList(std::shared_ptr<toolkit::Logger> log, DeviceListManager& manager,
               VelmoDevListOptions options = {});

  void Create(const Device& device);
  // `updates` maps the changed record fields to their new values: "ip",
  // "name", "firmware", "state" (texts), "extra_info" (the extra-info record,
  // of which "uptime" counts) and "firmwareUpdate" (any value).
  void Update(Device device, const wire::Json& updates);
  void Delete(const std::string& mac);

 private:
  std::string firmwareStatus(const Device& device, bool flagged, bool new_firmware);

  std::shared_ptr<toolkit::Logger> log_;
  DeviceListManager& manager_;
  VelmoDevListOptions opt_;
  // The firmware status last sent per device MAC. An update that says nothing
  // about the firmware repeats it instead of claiming the device is up to date.
  std::mutex mu_;
  std::map<std::string, std::string> firmware_status_;
};

}  // namespace tavri::framework::console
