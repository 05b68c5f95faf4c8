/*
 * Keeps one message per MAC in a map behind a mutex: Store inserts or replaces, and Take hands
 * over the whole map and restarts the count of the current run of drops.
 */
#include "framework/discovery/message_buffer.hpp"

namespace tavri::framework::discovery {

MessageBuffer::MessageBuffer(std::shared_ptr<toolkit::Logger> log) : log_(std::move(log)) {}

void MessageBuffer::Store(wire::discovery::Message message) {
  wire::discovery::DiscoveryMessage msg(std::move(message),
                                        wire::discovery::DiscoveryMessage::Clock::now());
  auto mac = msg.Mac();
  if (!mac) return;
  std::string key = mac->String();
  bool burst_began = false;
  {
    std::lock_guard lock(mu_);
    // Looked up before the capacity test, so a device already held is refreshed even when the
    // buffer is full.
    auto it = buffer_.find(key);
    if (it != buffer_.end()) {
      it->second = std::move(msg);
      return;
    }
    if (buffer_.size() < kCapacity) {
      buffer_.emplace(std::move(key), std::move(msg));
      return;
    }
    ++dropped_;
    // True only for the first drop since a take: three drops give one warning here, and Take then
    // reports 3.
    burst_began = burst_dropped_++ == 0;
  }
  // Logged outside the lock: the listeners keep storing while the line is written.
  if (burst_began && log_) {
    log_->Warn("discovery buffer full ({} devices), dropping new devices until the next take",
               kCapacity);
  }
}

MessageBuffer::Messages MessageBuffer::Take() {
  Messages out;
  std::uint64_t burst = 0;
  std::uint64_t total = 0;
  {
    std::lock_guard lock(mu_);
    // Swapping with an empty map keeps the lock short, as no message is copied.
    out.swap(buffer_);
    burst = burst_dropped_;
    burst_dropped_ = 0;
    total = dropped_;
  }
  if (burst > 0 && log_) {
    log_->Warn("discovery buffer dropped {} messages since the last take ({} in all)", burst,
               total);
  }
  return out;
}

std::uint64_t MessageBuffer::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace tavri::framework::discovery
