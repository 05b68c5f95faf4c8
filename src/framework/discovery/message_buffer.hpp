#pragma once
// The latest discovery message of each device since the last take, keyed by
// MAC text ("aa:bb:cc:dd:ee:ff"). Written by the listeners, drained by the radar.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "toolkit/log/logger.hpp"
#include "wire/discovery_message.hpp"

namespace tavri::framework::discovery {

class MessageBuffer {
 public:
  using Messages = std::map<std::string, wire::discovery::DiscoveryMessage>;

  // Anyone on the network can send datagrams with made-up MACs; between two
  // takes the buffer holds at most this many devices.
  static constexpr std::size_t kCapacity = 4096;

  // log: where dropped messages are reported (the "discovery" topic); may be null.
  explicit MessageBuffer(std::shared_ptr<toolkit::Logger> log = nullptr);

  // Stamps the message with the current time and keeps it under its MAC,
  // replacing an earlier one; a message without a readable MAC is dropped.
  // When the buffer is full, a message of a MAC it does not hold is dropped
  // and counted: one warning when such a run of drops begins, and its count
  // at the next take.
  void Store(wire::discovery::Message message);
  // Everything buffered; the buffer is empty afterwards.
  Messages Take();
  // Messages dropped because the buffer was full, since it was made.
  std::uint64_t Dropped() const;

 private:
  std::shared_ptr<toolkit::Logger> log_;
  mutable std::mutex mu_;
  Messages buffer_;
  std::uint64_t dropped_ = 0;        // in all
  std::uint64_t burst_dropped_ = 0;  // since the last take
};

}  // namespace tavri::framework::discovery
