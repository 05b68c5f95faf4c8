#pragma once
// The adoption state machine: every change of a device's relation to the
// console (adopting, completing an adoption, forgetting) goes through a
// machine built from the device record's state for that one operation. The
// manager holds what outlives an operation: the adoption cache with the
// time-out of every adoption under way, the discovery radar, and the
// pending-response keeper (through the MQTT client).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "business/device/actions.hpp"
#include "business/device/actions_keeper.hpp"
#include "business/device/device.hpp"
#include "business/device/mqtt_client.hpp"
#include "business/device/radar.hpp"
#include "business/device/repository.hpp"
#include "business/device/tokens.hpp"
#include "framework/adoption/manager.hpp"
#include "framework/event/event_sink.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/error.hpp"
#include "toolkit/http/message.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/net/runtime.hpp"
#include "toolkit/request_manager.hpp"
#include "toolkit/websocket/server.hpp"

namespace tavri::business::devicestate {

inline const Error ErrInvalidTransition = Error::Sentinel("invalid state transition");
inline const Error ErrNotCached = Error::Sentinel("dev not found in cache");

// Where adoptions are reported for usage analytics; its own subsystem fills it.
class AdoptionReporter {
 public:
  virtual ~AdoptionReporter() = default;
  // Must not block the caller for long (queue the report).
  virtual void ReportAdoption(const device::API& device, bool success) = 0;
};

struct ManagerOptions {
  std::chrono::milliseconds normal_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds standalone_timeout = std::chrono::seconds(300);
  // How long the forget clean-up waits before the device may be discovered again.
  std::chrono::milliseconds forget_settle = std::chrono::seconds(15);
  // The radar's options (factory login, tick, cache lifetime).
  device::RadarOptions radar;
  const toolkit::Clock* clock = &toolkit::Clock::System();
};

// Everything the manager works with. Pointers may be null where noted.
struct Deps {
  std::shared_ptr<toolkit::Logger> log;  // topic logger "devicestate"
  std::shared_ptr<toolkit::Logger> radar_log;  // the radar's; null: `log`
  std::string app_id;                    // the applicationId setting
  const device::Auth* auth = nullptr;    // null: adoption disabled
  framework::adoption::Manager* adoption = nullptr;  // null: adoption disabled
  toolkit::websocket::Server* ws = nullptr;         // the device socket's clients, by MAC
  // The discovery replies; null: no radar (adoption disabled).
  device::DiscoverySource* discovery = nullptr;
  device::Repo* devices = nullptr;  // required
  AdoptionReporter* analytics = nullptr;
  // Publishes actions and holds the keeper; null: every action fails.
  device::MqttClient* mqtt = nullptr;
  framework::EventSink* events = nullptr;
  toolkit::net::Runtime* runtime = nullptr;  // required: the radar's and the tasks' pool
  toolkit::StartTimer timers;                // required: adoption time-outs
};

class Manager;

// One device, one operation. Built by Manager::Machine and not kept.
class Machine {
 public:
  // Dispatched to the executor of the record's state.
  Error StartAdoption(device::AdoptionType type);
  Error FinalizeAdoption();
  Error Forget();

  // The device's action service; outside "CONNECTED" only FactoryReset,
  // Volume, AudioSource and Grouper send anything.
  device::MQTTService& ActionSvc() { return action_svc_; }
  const device::Device& Dev() const { return dev_; }

 private:
  friend class Manager;
  Machine(Manager& manager, device::Device dev, device::MQTTService svc)
      : manager_(&manager), dev_(std::move(dev)), action_svc_(std::move(svc)) {}

  Manager* manager_;
  device::Device dev_;
  device::MQTTService action_svc_;
};

class Manager {
 public:
  // Creates and starts the radar when a discovery source is given.
  Manager(Deps deps, ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // "dev[%s] state machine: %w" when the action service cannot be made;
  // "unknown device state[%s]" for a state no executor has.
  Result<devicestate::Machine> Machine(const device::Device& d);

  // The radar's automatic adoption: a normal adoption of the candidate.
  Error AutoAdopt(const device::NewDevice& n);
  // The autolink token the device `mac` presented must open to the
  // application id.
  Error ValidateAutolink(std::string_view token_key, std::string_view mac);
  // Ends a standalone link now, with the effects of its time-out.
  void StopStandaloneWifiProbe(const std::string& device_id);
  // Whether a device socket request is the call-back of `device_id`'s adoption.
  Error Verify(const toolkit::http::Request& req, std::string_view device_id);

  // Null when adoption is disabled.
  device::Radar* Discovery() { return radar_.get(); }
  // Null without an MQTT client.
  device::Keeper* Keeper();
  device::MqttClient* Mqtt() { return deps_.mqtt; }

  // Stops the radar and every adoption time-out. Idempotent.
  void Stop();

 private:
  friend class devicestate::Machine;
  struct Impl;
  Deps deps_;
  ManagerOptions opt_;
  std::unique_ptr<device::Radar> radar_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavri::business::devicestate
