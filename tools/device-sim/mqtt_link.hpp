#pragma once
// A device's own MQTT connection, made directly with the Paho client: it
// subscribes its action topic, publishes on its status topic and leaves a
// last will there. It reconnects by itself until closed, and subscribes
// again after every connect.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/error.hpp"

namespace tavri::tools::device_sim {

struct MqttLinkOptions {
  std::string uri;        // "tcp://127.0.0.1:1883"
  std::string client_id;
  std::string action_topic;
  std::string status_topic;
  std::vector<std::uint8_t> will;  // published on the status topic when the link drops
  std::chrono::milliseconds retry{500};
};

struct MqttLinkHandlers {
  std::function<void()> connected;                        // after each (re)connect
  std::function<void(const std::string&)> lost;           // the connection went away
  std::function<void(std::vector<std::uint8_t>)> action;  // one message on the action topic
};

class MqttLink {
 public:
  // Handlers run on the client's own threads; they must not block and must
  // not destroy the link.
  static Result<std::unique_ptr<MqttLink>> Create(MqttLinkOptions options,
                                                  MqttLinkHandlers handlers);
  ~MqttLink();  // closes; blocks briefly, so never call it from a handler
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // Starts connecting (and retrying); returns at once.
  void Start();
  // QoS 1, not retained. Dropped while disconnected.
  void Publish(std::vector<std::uint8_t> payload);
  bool Connected() const;
  // Ends the connection. `with_will`: the broker publishes the last will, as
  // when a device loses power; otherwise a clean goodbye without it.
  void Close(bool with_will);

 private:
  struct Impl;
  explicit MqttLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True when the broker URI is "tcp://<IPv4 in 127.0.0.0/8>:<port>".
bool IsLoopbackBroker(const std::string& uri);

}  // namespace tavri::tools::device_sim
