/*
 * Mirrors device records into the console's device list through a DeviceListManager and renders
 * them as JSON or log text. A change is applied field by field to a copy of the record, given a
 * firmware status, and sent as one whole entry. The only shared state is the map of last known
 * firmware statuses by MAC; its mutex is released before the manager is called, so a slow call
 * does not hold up other devices. Manager failures are logged and not returned.
 */
#include "framework/console/device_list.hpp"

#include <fmt/format.h>

#include <utility>

#include "toolkit/quote.hpp"

namespace tavri::framework::console {
namespace {

using Json = wire::Json;

// Leaves out untouched when the value is not a text, so a badly typed update keeps the field's old
// value.
bool setText(const Json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// The seconds of uptime in an extra-info record; nullopt when it is no record
// or its uptime is no number. A record without uptime counts as just booted.
std::optional<std::int64_t> uptimeOf(const Json& extra_info) {
  if (!extra_info.is_object()) return std::nullopt;
  auto it = extra_info.find("uptime");
  if (it == extra_info.end() || it->is_null()) return 0;
  if (!it->is_number()) return std::nullopt;
  // A fractional uptime is cut toward zero: 12.9 counts as 12 seconds.
  return it->is_number_float() ? static_cast<std::int64_t>(it->get<double>())
                               : it->get<std::int64_t>();
}

}  // namespace

// Leaving out empty and zero values means the receiver cannot tell "cleared" from "not known". The
// optional blocks work differently: once present they are written whole, false and zero members
// included.
Json ToJson(const Device& d) {
  Json out = Json::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  };
  auto number = [&](const char* key, std::int64_t v) {
    if (v != 0) out[key] = v;
  };
  text("uniqueId", d.UniqueID);
  text("mac", d.Mac);
  text("ip", d.IP);
  text("name", d.Name);
  text("status", d.Status);
  text("firmwareStatus", d.FirmwareStatus);
  if (d.UpdateAvailable) {
    out["updateAvailable"] = Json{{"version", d.UpdateAvailable->version},
                                  {"releaseNotesURL", d.UpdateAvailable->releaseNotesURL}};
  }
  text("firmware", d.Firmware);
  number("startupTime", d.StartupTime);
  number("adoptionTime", d.AdoptionTime);
  text("guid", d.GUID);
  text("shortname", d.Shortname);
  if (d.Metadata) {
    out["metadata"] = Json{{"wifiExperience", d.Metadata->wifiExperience},
                           {"has2_4GHz", d.Metadata->has2_4GHz},
                           {"has5GHz", d.Metadata->has5GHz}};
  }
  if (d.Features) out["features"] = Json{{"homeKit", d.Features->homeKit}};
  return out;
}

std::string Text(const Device& d) {
  std::string out;
  auto text = [&](const char* name, const std::string& v) {
    if (!v.empty()) out += fmt::format("{}[{}] ", name, v);
  };
  auto number = [&](const char* name, std::int64_t v) {
    if (v != 0) out += fmt::format("{}[{}] ", name, v);
  };
  text("uniqueId", d.UniqueID);
  text("mac", d.Mac);
  text("ip", d.IP);
  text("name", d.Name);
  text("status", d.Status);
  text("firmwareStatus", d.FirmwareStatus);
  if (d.UpdateAvailable) {
    out += fmt::format("updateAvailable {{Version:{} ReleaseNotesURL:{}}} ",
                       d.UpdateAvailable->version, d.UpdateAvailable->releaseNotesURL);
  }
  text("firmware", d.Firmware);
  number("startUptime", d.StartupTime);
  number("adoptionTime", d.AdoptionTime);
  text("guid", d.GUID);
  text("shortname", d.Shortname);
  if (d.Metadata) {
    out += fmt::format("metadata {{WifiExperience:{} Has2_4GHz:{} Has5GHz:{}}} ",
                       d.Metadata->wifiExperience, d.Metadata->has2_4GHz, d.Metadata->has5GHz);
  }
  if (d.Features) out += fmt::format("features {{HomeKit:{}}} ", d.Features->homeKit);
  // Each piece above ends in a space, so one is dropped here. The guard matters for a device with
  // nothing set, since pop_back on an empty string is undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

// The match is exact and case-sensitive; a state not listed here, the empty text included, comes
// out as "resetting".
std::string VelmoState(std::string_view device_state) {
  if (device_state == "CONNECTED" || device_state == "READY_TO_ADD" ||
      device_state == "MANAGED_BY_OTHER") {
    return "online";
  }
  if (device_state == "DISCONNECTED") return "offline";
  if (device_state == "UPDATING") return "updating";
  if (device_state == "RESTARTING") return "restarting";
  if (device_state == "GETTING_READY") return "adopting";
  return "resetting";
}

VelmoDevList::VelmoDevList(std::shared_ptr<toolkit::Logger> log, DeviceListManager& manager,
                           VelmoDevListOptions options)
    : log_(std::move(log)), manager_(manager), opt_(std::move(options)) {}

void VelmoDevList::Create(const Device& device) {
  {
    // Seeds the status that later updates fall back on. An empty one erases the old entry, so a
    // device added again under the same MAC does not inherit a stale status.
    std::lock_guard lock(mu_);
    if (device.FirmwareStatus.empty()) {
      firmware_status_.erase(device.Mac);
    } else {
      firmware_status_[device.Mac] = device.FirmwareStatus;
    }
  }
  log_->Info("adding to velmo device list: {}", Text(device));
  if (Error err = manager_.UpdateDevices(std::string(kDeviceListApplication), {device})) {
    log_->Error("creating entry in velmo device list: {}", Quote(err.Text()));
  }
}

void VelmoDevList::Update(Device device, const wire::Json& updates) {
  // Starts at the number of changed fields and drops by one for each unknown key. A known field of
  // the wrong type still counts: {"ip": 5, "foo": 1} goes from 2 to 1, so the entry is sent with
  // its old IP, while {"foo": 1} reaches 0 and sends nothing.
  std::size_t count = updates.is_object() ? updates.size() : 0;
  bool flagged = false, new_firmware = false;
  auto failed = [&](const std::string& key) {
    log_->Error("type assertion of field[{}] failed", key);
  };
  if (updates.is_object()) {
    for (const auto& [key, value] : updates.items()) {
      if (key == "ip") {
        if (!setText(value, device.IP)) failed(key);
      } else if (key == "name") {
        if (!setText(value, device.Name)) failed(key);
      } else if (key == "firmware") {
        if (setText(value, device.Firmware)) {
          // Set only after the text was accepted, so a malformed version does not turn the status
          // into "upToDate".
          new_firmware = true;
        } else {
          failed(key);
        }
      } else if (key == "state") {
        if (value.is_string()) {
          device.Status = VelmoState(value.get<std::string>());
        } else {
          log_->Error("type assering of field[{}] failed", key);
        }
      } else if (key == "extra_info") {
        if (auto uptime = uptimeOf(value)) {
          const auto now =
              std::chrono::duration_cast<std::chrono::seconds>(opt_.now().time_since_epoch())
                  .count();
          // Uptime becomes a point in time: at clock second 1000 an uptime of 40 gives 960. A
          // record without uptime gives the current second.
          device.StartupTime = now - *uptime;
        } else {
          failed(key);
        }
      } else if (key == "firmwareUpdate") {
        // The key's presence alone is the flag; its value is not looked at, so even null or false
        // marks an update.
        flagged = true;
      } else {
        --count;
      }
    }
  }
  if (count == 0) return;

  device.FirmwareStatus = firmwareStatus(device, flagged, new_firmware);
  log_->Info("updating entry[{}] in velmo device list", Text(device));
  if (Error err = manager_.UpdateDevices(std::string(kDeviceListApplication), {device})) {
    log_->Error("updating velmo device list: {}", Quote(err.Text()));
  }
}

void VelmoDevList::Delete(const std::string& mac) {
  {
    std::lock_guard lock(mu_);
    // Forgotten before the removal is attempted, and stays forgotten if that fails.
    firmware_status_.erase(mac);
  }
  if (Error err = manager_.RemoveDevice(std::string(kDeviceListApplication), mac)) {
    log_->Error("removing from velmo device list: {}", Quote(err.Text()));
  }
}

// A flagged update makes it "updateAvailable"; a new firmware version means
// the device was upgraded, so "upToDate" until the next check flags it again.
// Anything else keeps what was known, and a device with nothing known yet
// sends no status at all, leaving the console's entry as it is.
std::string VelmoDevList::firmwareStatus(const Device& device, bool flagged, bool new_firmware) {
  // Takes mu_ itself, so a caller must not hold it: std::mutex is not recursive. When one update
  // carries both a flag and a new version, the flag wins.
  std::lock_guard lock(mu_);
  std::string status;
  if (flagged) {
    status = kFirmwareUpdateAvailable;
  } else if (new_firmware) {
    status = kFirmwareUpToDate;
  } else if (!device.FirmwareStatus.empty()) {
    status = device.FirmwareStatus;
  } else if (auto it = firmware_status_.find(device.Mac); it != firmware_status_.end()) {
    status = it->second;
  }
  // Remembered before the entry is sent, so the next update repeats it even if this send fails.
  // For example, after a flagged update a mere change of name sends "updateAvailable" again,
  // provided the record brings no status of its own.
  if (!status.empty()) firmware_status_[device.Mac] = status;
  return status;
}

}  // namespace tavri::framework::console
