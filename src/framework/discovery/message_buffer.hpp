#pragma once
// The latest discovery message of each device since the last take, keyed by
// MAC text ("aa:bb:cc:dd:ee:ff"). Written by the listeners, drained by the radar.
#include <map>
#include <mutex>
#include <string>

#include "wire/discovery_message.hpp"

namespace tavri::framework::discovery {

class MessageBuffer {
 public:
  using Messages = std::map<std::string, wire::discovery::DiscoveryMessage>;

  // Stamps the message with the current time and keeps it under its MAC,
  // replacing an earlier one; a message without a readable MAC is dropped.
  void Store(wire::discovery::Message message);
  // Everything buffered; the buffer is empty afterwards.
  Messages Take();

 private:
  std::mutex mu_;
  Messages buffer_;
};

}  // namespace tavri::framework::discovery
