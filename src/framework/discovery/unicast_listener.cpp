/*
 * Sends the discovery request over UDP to one fixed destination and retries a failed send on the
 * caller's thread. SendRequest drives the rest: it calls sendDiscovery and, between failed tries,
 * may rebuild the socket through Reset before sending again. The outcome of the last try is what
 * the caller gets back.
 */
#include "framework/discovery/unicast_listener.hpp"

#include <thread>

namespace tavri::framework::discovery {

using namespace std::chrono_literals;

UnicastListener::UnicastListener(toolkit::net::Runtime& runtime,
                                 std::shared_ptr<toolkit::Logger> log, Trigger trigger,
                                 wire::discovery::UdpAddress dst_addr, int retry_limit)
    : UdpListener(runtime, std::move(log), std::move(trigger), "unicast", "UnicastListener"),
      retry_limit_(retry_limit),
      dst_addr_(dst_addr) {}

Result<int> UnicastListener::open() {
  return listenUDP({0, 0, 0, 0}, 0);
}

Result<std::size_t> UnicastListener::sendDiscovery() {
  return sendTo(wire::discovery::kDiscoveryRequest, dst_addr_);
}

Error UnicastListener::SendRequest() {
  auto sent = sendDiscovery();
  if (!sent) {
    lines().Printf("[unicast] failed to send discovery: {}", sent.Err());
    for (int i = 0; i < retry_limit_; ++i) {
      lines().Printf("[unicast] retry {}", i);
      // Without a socket there is nothing to reopen here: the listener's own task opens it.
      if (!sent.Err().Is(wire::discovery::ErrNotReady)) {
        // The limit bounds the reopening too: with retry_limit_ 2, Reset runs at most three times
        // per retry, with a 50 ms pause after the first and second failure.
        for (int r = 0;; ++r) {
          Error err = Reset();
          if (!err || r >= retry_limit_) break;
          lines().Printf("[unicast] failed to listen UDP: {}", err);
          std::this_thread::sleep_for(50ms);
        }
      }
      std::this_thread::sleep_for(100ms);
      sent = sendDiscovery();
      if (sent) break;
    }
    if (!sent) lines().Printf("[unicast] Send discovery packet failed: {}", sent.Err());
  }
  // A failed send counts as 0 bytes, because there is no value to read.
  const std::size_t written = sent ? *sent : 0;
  if (written != wire::discovery::kDiscoveryRequest.size()) {
    lines().Printf("[unicast] Sent wrong size {}", written);
  }
  return sent.Err();
}

}  // namespace tavri::framework::discovery
