#include "framework/discovery/broadcast_listener.hpp"

namespace tavri::framework::discovery {

BroadcastListener::BroadcastListener(toolkit::net::Runtime& runtime,
                                     std::shared_ptr<toolkit::Logger> log, Trigger trigger,
                                     std::uint16_t port)
    : UdpListener(runtime, std::move(log), std::move(trigger), "broadcast", "BroadcastListener"),
      port_(port) {}

Result<int> BroadcastListener::open() {
  return listenUDP({0, 0, 0, 0}, port_);
}

}  // namespace tavri::framework::discovery
