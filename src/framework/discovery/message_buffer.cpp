#include "framework/discovery/message_buffer.hpp"

namespace tavri::framework::discovery {

void MessageBuffer::Store(wire::discovery::Message message) {
  std::lock_guard lock(mu_);
  wire::discovery::DiscoveryMessage msg(std::move(message),
                                        wire::discovery::DiscoveryMessage::Clock::now());
  auto mac = msg.Mac();
  if (!mac) return;
  buffer_.insert_or_assign(mac->String(), std::move(msg));
}

MessageBuffer::Messages MessageBuffer::Take() {
  std::lock_guard lock(mu_);
  Messages out;
  out.swap(buffer_);
  return out;
}

}  // namespace tavri::framework::discovery
