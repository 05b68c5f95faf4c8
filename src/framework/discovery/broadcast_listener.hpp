#pragma once
// Takes in datagrams broadcast (or sent directly) to the discovery port.
#include "framework/discovery/udp_listener.hpp"

namespace tavri::framework::discovery {

class BroadcastListener : public UdpListener {
 public:
  // port 0 binds a free port (tests).
  BroadcastListener(toolkit::net::Runtime& runtime, std::shared_ptr<toolkit::Logger> log,
                    Trigger trigger, std::uint16_t port = kDiscoveryPort);

 protected:
  Result<int> open() override;

 private:
  std::uint16_t port_;
};

}  // namespace tavri::framework::discovery
