#pragma once
// The device report receiver: every message a device publishes on its status
// topic (events about its state, responses to actions) is handled here
// against the device record as stored at that moment. It keeps the record
// current, asks a device that just came online for its full state, puts a
// device's group membership back in line with the database (which is always
// the authority), starts album-art downloads, refreshes usage statistics and
// completes pending action responses.
//
// No state of its own and no lock: reports of one device arrive one after
// another from the MQTT client (one queue per status topic).
#include <functional>
#include <memory>
#include <string>

#include "business/device/actions.hpp"
#include "business/device/device.hpp"
#include "business/device/mqtt_client.hpp"
#include "business/device/repository.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/database/db.hpp"
#include "toolkit/error.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/mqtt/client.hpp"
#include "wire/dcpv4_message.hpp"

namespace tavri::business::device {

// Starts the download of a track's cover from a device; returns at once.
class AlbumArt {
 public:
  virtual ~AlbumArt() = default;
  virtual void Retrieve(const std::string& cover_path, const std::string& track_id,
                        const std::string& ip, const std::string& port) = 0;
};

// Refreshes a device's usage statistics from its record.
class StatsAccountant {
 public:
  virtual ~StatsAccountant() = default;
  virtual Error RefreshDevice(const Device& d) = 0;
};

struct MsgAgentDeps {
  std::shared_ptr<toolkit::Logger> log;  // the caller's topic logger
  // The application's repository: its updates announce the changes.
  Repo* devices = nullptr;  // required
  // Opens the transaction of a group re-sync.
  toolkit::database::DB* db = nullptr;  // required
  // Publishes the actions sent to devices; null: every action fails.
  std::shared_ptr<Publisher> publisher;
  // Completes the pending-response entry of an action (MqttClient::Resolve).
  std::function<void(const std::string& action_id, const wire::dcpv4::Response& response)> resolve;
  AlbumArt* album_art = nullptr;     // null: no album-art downloads
  StatsAccountant* stats = nullptr;  // null: no statistics refresh
  // Called for messages of a MAC no device has, with the topic they came on.
  std::function<void(const std::string& mac, const std::string& topic)> unsubscribe;
  // Source of boot times; also handed to the action services.
  const toolkit::Clock* clock = &toolkit::Clock::System();
};

// The online state a device reports, and the device state it stands for.
enum class MqttState : int {
  kOffline = 0,
  kOnline = 1,
  kLastWill = 2,
  kReboot = 3,
  kUpgrading = 4,
  kFactoryResetting = 5,
};
// "0 - offline" ... "5 - factory resetting"; "unknown mqtt state" otherwise.
std::string MqttStateText(std::int64_t state);
// The device state of an online state; "unrecognized mqtt state: %d" otherwise.
Result<State> DeviceStateOf(std::int64_t state);

class MsgAgent {
 public:
  explicit MsgAgent(MsgAgentDeps deps);

  // Handles one status message of the device `mac`. Errors are logged, the
  // message is dropped and nothing is retried.
  void Handle(const std::string& mac, const toolkit::mqtt::Message& message);

  // The handler of one device's status topic. The agent must outlive it.
  toolkit::mqtt::Handler Handler(const std::string& mac);
  // The same for MqttClientOptions::status_handler, which passes the MAC.
  StatusHandler Dispatcher();

  // Asks a device that just came online for its state: "info",
  // "extra_info", then "groups"; the first failure stops and is returned.
  Error HandleConnected(const Device& d);

 private:
  Error handleEvent(const Device& d, const wire::dcpv4::Message& msg);
  Error handleResponse(const Device& d, const wire::dcpv4::Message& msg);
  Error onInfo(const Device& d, const Json& body);
  Error onExtraInfo(const Device& d, const Json& body);
  Error onOnline(const Device& d, const Json& body);
  Error onMetadata(const Device& d, const Json& body);
  Error onGroups(const Device& d, const Json& body);
  Error onError(const Device& d, const Json& body);
  Result<MQTTService> actionService(const Device& d);

  MsgAgentDeps deps_;
};

}  // namespace tavri::business::device
