#pragma once
// Keeps the three discovery listeners running, asks the devices to answer
// every ten seconds and buffers the latest message of each device for the
// radar. Everything runs on the shared io_context.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "framework/discovery/listener.hpp"
#include "framework/discovery/multicast_interfaces.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/net/runtime.hpp"
#include "wire/discovery_message.hpp"

namespace tavri::framework::discovery {

struct ManagerOptions {
  // Where the broadcast and multicast listeners listen.
  std::uint16_t listen_port = kDiscoveryPort;
  // The group joined by the multicast listener and the destination of the requests.
  wire::discovery::UdpAddress request_addr = kDiscoveryGroup;
  std::chrono::milliseconds request_period = std::chrono::seconds(10);
  // Pause before a listener that stopped is opened again.
  std::chrono::milliseconds retry_pause = std::chrono::seconds(5);
  // Where the multicast listener joins.
  InterfaceLister interfaces = MulticastInterfaces;
};

class Manager {
 public:
  // log: the topic logger "discovery".
  Manager(toolkit::net::Runtime& runtime, std::shared_ptr<toolkit::Logger> log,
          ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the listener tasks and the request task, and returns at once. A
  // listener that cannot be opened ends the process through a fatal log line.
  void RunDiscoverRoutine();
  // Sends one discovery request now; the error is already logged.
  Error SendRequest();
  // The latest message of each MAC since the previous call; empties the buffer.
  std::map<std::string, wire::discovery::DiscoveryMessage> GetDiscoveryMessage();
  // Closes the listeners, ends the tasks and waits for them. Not from an I/O
  // thread. The routine cannot be started again.
  void Stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavri::framework::discovery
