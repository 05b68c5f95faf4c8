#pragma once
// The application's MQTT client: the publisher of every device action, the
// subscriber of every stored device's status topic, and the holder of the
// pending-response keeper.
//
// An action goes out as a DCPv4 request framed as binme: the action name in
// header `action`, the payload as the JSON body, the header `id` as the
// action id that the device repeats in its response. Actions use QoS 1.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "business/device/actions.hpp"
#include "business/device/actions_keeper.hpp"
#include "toolkit/error.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/mqtt/client.hpp"
#include "wire/dcpv4_message.hpp"

namespace tavri::business::device {

// What a device's topics are made of.
struct DeviceTopic {
  std::string platform;
  std::string mac;
};

// Handles one message of a device's status topic (the report receiver).
using StatusHandler =
    std::function<void(const std::string& mac, const toolkit::mqtt::Message& message)>;

struct MqttClientOptions {
  // Broker connection. Its executor runs the status handlers: give it a pool
  // of its own, not the one whose tasks wait on the keeper for the answers
  // those handlers deliver. on_connected is the client's own.
  toolkit::mqtt::Options connection;
  // The stored devices, whose status topics are subscribed at start-up and
  // after every reconnect.
  std::function<Result<std::vector<DeviceTopic>>()> stored_devices;
  // Unset: status messages are logged at debug level and dropped.
  StatusHandler status_handler;
  KeeperOptions keeper;
  std::shared_ptr<toolkit::Logger> log;
};

class MqttClient final : public Publisher {
 public:
  explicit MqttClient(MqttClientOptions options);
  ~MqttClient() override;

  // Connects to the broker; once connected (and after every reconnect) the
  // status topics of the stored devices are subscribed on the executor.
  Error Connect();

  // Publishes the action with QoS 1 unless one QoS byte is given. Actions
  // whose answer someone waits for ("set_cred", "factory_reset") get their
  // promise before they are published.
  Result<std::string> Publish(const std::string& topic, const std::string& action, bool retained,
                              const Json& payload,
                              const std::vector<std::uint8_t>& qos = {}) override;

  // Subscribes the device's status topic (QoS 1 unless one byte 0, 1 or 2
  // is given) and waits for the broker; logs "subscribed to: %s".
  Error Subscribe(const DeviceTopic& device, const std::vector<std::uint8_t>& qos = {});

  // Unsubscribes the device's status topic and waits; logs the outcome.
  Error Unsubscribe(const DeviceTopic& device);

  // Disconnects at once.
  void Close();

  // The pending-response keeper.
  Keeper& Promise() { return keeper_; }

  // A device's response to action `action_id` (from the report receiver).
  void Resolve(const std::string& action_id, const wire::dcpv4::Response& response) {
    keeper_.Resolve(action_id, response);
  }

 private:
  void subscribeStored();

  MqttClientOptions opts_;
  Keeper keeper_;
  std::unique_ptr<toolkit::mqtt::Client> client_;
};

}  // namespace tavri::business::device
