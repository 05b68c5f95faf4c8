#pragma once
// What the console core's "info" action reports, as typed records. Decoding
// matches keys by their JSON names (exactly, else without regard to case),
// leaves missing keys at zero and fails on a value of the wrong kind.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "toolkit/error.hpp"

namespace tavri::framework::console {

using Json = nlohmann::ordered_json;

struct Memory {
  std::int64_t free = 0, total = 0, available = 0;
  bool operator==(const Memory&) const = default;
};

struct CPU {
  double currentload = 0, temperature = 0;
  bool operator==(const CPU&) const = default;
};

struct Disk {
  std::string healthy, model;
  std::int64_t poweronhrs = 0, rpm = 0;
  std::string sata, serial;
  std::int64_t size = 0, slot = 0;
  std::string state;
  std::int64_t temperature = 0;
  std::string type;
  bool operator==(const Disk&) const = default;
};

struct SpaceFailedReason {
  std::string type, level;
  std::int64_t slot = 0;
  bool operator==(const SpaceFailedReason&) const = default;
};

struct Space {
  std::string device, health, action, space_type;
  std::int64_t total_bytes = 0, used_bytes = 0, estimate = 0, progress = 0;
  std::vector<SpaceFailedReason> reasons;
  bool operator==(const Space&) const = default;
};

struct Storage {
  std::vector<Disk> disks;
  std::vector<Space> space;
  bool operator==(const Storage&) const = default;
};

struct Hardware {
  std::int64_t sysid = 0;
  std::string name, shortname, firmwareVersion;
  bool isTavrios = false;
  std::string debianCodename;
  bool operator==(const Hardware&) const = default;
};

struct Interface {
  std::string address, netmask, family, mac;
  bool internal = false;
  std::string cidr;
  std::int64_t scopeid = 0;
  bool operator==(const Interface&) const = default;
};

struct Network {
  std::map<std::string, std::vector<Interface>> interfaces;
  bool operator==(const Network&) const = default;
};

struct Firmware {
  std::string token, releaseChannel;
  bool operator==(const Firmware&) const = default;
};

struct Features {
  bool supportForm = false, notifications = false;
  struct DeviceList {
    bool partialUpdates = false, autolinkDevices = false, dcp4Events = false;
    bool operator==(const DeviceList&) const = default;
  } deviceList;
  bool mfa = false, sharedTokens = false;
  struct InfoApis {
    bool firmwareUpdate = false;
    bool operator==(const InfoApis&) const = default;
  } infoApis;
  bool operator==(const Features&) const = default;
};

// The public projection of Info.
struct System {
  std::string timezone;
  bool operator==(const System&) const = default;
};

struct Info {
  std::string Name, Mac, AnonymousDeviceID, DeviceID;
  bool IsInternalUser = false, HasInternet = false, IsSetup = false;
  double Uptime = 0;
  console::Memory Memory;
  console::CPU CPU;
  Storage TStorage;
  console::Hardware Hardware;
  console::Network Network;
  console::Firmware Firmware;
  console::Features Features;
  std::string Timezone;
  bool operator==(const Info&) const = default;

  System ToPublic() const { return System{Timezone}; }
};

Result<Info> DecodeInfo(const nlohmann::json& body);

// The storage as the API shows it: {"disks": [...], "spaces": [...]}, each
// disk and space with the console core's keys.
Json ToJson(const Storage& s);

}  // namespace tavri::framework::console
