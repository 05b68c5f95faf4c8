#pragma once
// Discovery replies of the device family built entry by entry, so that a test
// can drop or bend any entry, and a source that hands queued replies to the
// radar.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "business/device/radar.hpp"
#include "wire/discovery_message.hpp"

namespace tavri::testing {

namespace disc = wire::discovery;

// One device's discovery reply, entry by entry, so a test can drop or bend any of them.
struct Reply {
  std::array<std::uint8_t, 6> mac{0x02, 0x7a, 0x76, 0x00, 0x00, 0x01};
  std::array<std::uint8_t, 4> ip{127, 0, 0, 10};
  std::map<std::uint8_t, disc::Buffer> entries;

  Reply() {
    set(disc::kTypeFW, "4.2.1.1234");
    set(disc::kTypeHostName, "dock-1");
    set(disc::kTypePlatform, "TPL-PORT");
    entries[disc::kTypeSystemID] = {0xaa, 0x04};
    entries[disc::kTypeUpTime] = {0, 0, 0, 100};
    entries[disc::kTypeAdopted] = {1};
    disc::Buffer guid;
    for (int i = 0; i < 16; ++i) guid.push_back(std::uint8_t(0x10 + i));
    entries[disc::kTypeHwType] = guid;
  }
  void set(std::uint8_t code, std::string_view text) { entries[code] = disc::Buffer(text.begin(), text.end()); }
  Reply& without(std::uint8_t code) {
    entries.erase(code);
    return *this;
  }
  Reply& controller(const std::string& uuid_hex) {
    disc::Buffer v;
    for (std::size_t i = 0; i < uuid_hex.size(); i += 2) {
      if (uuid_hex[i] == '-') {
        --i;
        continue;
      }
      v.push_back(std::uint8_t(std::stoi(uuid_hex.substr(i, 2), nullptr, 16)));
    }
    entries[disc::kTypeControllerID] = v;
    return *this;
  }
  std::string Mac() const { return fmt::format("{:02X}", fmt::join(mac, "")); }

  // The datagram as a device sends it.
  disc::Buffer Datagram() const {
    disc::Message m(disc::kVersionV2, disc::kCmdDiscovery);
    disc::Buffer mac_ip(mac.begin(), mac.end());
    mac_ip.insert(mac_ip.end(), ip.begin(), ip.end());
    m.Set(disc::kTypeMacIP, mac_ip);
    for (const auto& [code, value] : entries) m.Set(code, value);
    auto packed = m.Pack();
    EXPECT_TRUE(packed.Ok());
    return packed.Ok() ? *packed : disc::Buffer{};
  }

  disc::DiscoveryMessage Message() const {
    const disc::Buffer bytes = Datagram();
    auto parsed = disc::ParseMessage(bytes, disc::UdpAddress{ip, 10001});
    EXPECT_TRUE(parsed.Ok()) << parsed.Err().Text();
    return disc::DiscoveryMessage(std::move(*parsed), std::chrono::system_clock::now());
  }
};

// Replies queued for the next tick.
class QueuedSource : public business::device::DiscoverySource {
 public:
  void Queue(const Reply& r) {
    std::lock_guard lock(mu_);
    pending_.insert_or_assign(r.Mac(), r.Message());
  }
  std::map<std::string, disc::DiscoveryMessage> GetDiscoveryMessage() override {
    std::lock_guard lock(mu_);
    return std::exchange(pending_, {});
  }

 private:
  std::mutex mu_;
  std::map<std::string, disc::DiscoveryMessage> pending_;
};


}  // namespace tavri::testing
