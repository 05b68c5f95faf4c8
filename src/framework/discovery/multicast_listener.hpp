#pragma once
// Takes in datagrams sent to the discovery group, joined on every interface
// that is up and multicast-capable.
#include "framework/discovery/multicast_interfaces.hpp"
#include "framework/discovery/udp_listener.hpp"

namespace tavri::framework::discovery {

class MulticastListener : public UdpListener {
 public:
  // `interfaces` lists where to join (MulticastInterfaces by default); port 0
  // binds a free port (tests).
  MulticastListener(toolkit::net::Runtime& runtime, std::shared_ptr<toolkit::Logger> log,
                    Trigger trigger, InterfaceLister interfaces = MulticastInterfaces,
                    wire::discovery::UdpAddress group = kDiscoveryGroup);

 protected:
  Result<int> open() override;

 private:
  // A socket bound to the wildcard address and joined on `interfaces` (listed
  // again when empty); fails when no join succeeds.
  Result<int> join(std::vector<NetInterface> interfaces);

  InterfaceLister interfaces_;
  wire::discovery::UdpAddress group_;
  wire::discovery::UdpAddress wildcard_addr_;
};

}  // namespace tavri::framework::discovery
