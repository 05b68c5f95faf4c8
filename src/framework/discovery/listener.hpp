#pragma once
// What the discovery manager sees of its UDP listeners.
#include <cstdint>
#include <functional>
#include <string>

#include "toolkit/error.hpp"
#include "wire/discovery_message.hpp"

namespace tavri::framework::discovery {

// Port and group of the discovery protocol.
inline constexpr std::uint16_t kDiscoveryPort = 10001;
inline constexpr wire::discovery::UdpAddress kDiscoveryGroup{{233, 89, 188, 1}, kDiscoveryPort};

// Receives each decoded datagram with the tag of the listener that took it in
// ("broadcast", "multicast" or "unicast").
using Trigger = std::function<void(wire::discovery::Message message, const std::string& source)>;

class Listener {
 public:
  virtual ~Listener() = default;
  // Opens the listener's socket, closing one it still holds.
  virtual Error Reset() = 0;
  // Opens the socket and receives on the I/O threads until a read fails or the
  // listener is closed; then `done` gets the error that ended it (never on the
  // caller's stack).
  virtual void Listen(std::function<void(Error)> done) = 0;
  // Closes the socket; a running Listen ends.
  virtual void ForceClose() = 0;
};

// A listener that also asks the devices to answer.
class Finder : public virtual Listener {
 public:
  // Sends one discovery request; the error of the last attempt (already logged).
  virtual Error SendRequest() = 0;
};

}  // namespace tavri::framework::discovery
