#pragma once
// Sends the discovery requests from an ephemeral port and takes in the
// replies that come back to it.
#include "framework/discovery/udp_listener.hpp"

namespace tavri::framework::discovery {

class UnicastListener : public UdpListener, public Finder {
 public:
  // retry_limit: how often a failed request is retried (with short sleeps on
  // the caller's thread); the manager leaves it at 0.
  UnicastListener(toolkit::net::Runtime& runtime, std::shared_ptr<toolkit::Logger> log,
                  Trigger trigger, wire::discovery::UdpAddress dst_addr = kDiscoveryGroup,
                  int retry_limit = 0);

  Error SendRequest() override;

 protected:
  Result<int> open() override;

 private:
  Result<std::size_t> sendDiscovery();

  int retry_limit_;
  wire::discovery::UdpAddress dst_addr_;
};

}  // namespace tavri::framework::discovery
