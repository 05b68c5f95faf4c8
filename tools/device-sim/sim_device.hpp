#pragma once
// One simulated audio device on its own loopback address: it answers
// discovery requests on the discovery port and announces itself with beacons.
// It never sends outside 127.0.0.0/8.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "toolkit/error.hpp"
#include "toolkit/net/runtime.hpp"
#include "wire/discovery_message.hpp"

namespace tavri::tools {

struct SimDeviceProfile {
  wire::discovery::MacAddress mac;
  std::array<std::uint8_t, 4> ip{};  // must be in 127.0.0.0/8
  std::string system_id;             // hex text, "aa03"
  std::string firmware;
  std::string platform;  // "FEN" or "TPL-PORT"
  std::string model;
  std::string hostname;
  bool adopted = false;

  // The i-th device of a fleet whose first address is 127.0.0.first.
  static SimDeviceProfile Numbered(unsigned i, unsigned first);
};

struct SimNetwork {
  std::uint16_t port = 10001;
  wire::discovery::UdpAddress group{{233, 89, 188, 1}, 10001};
  // Beacons go here (must be in 127.0.0.0/8); a zero period sends none.
  wire::discovery::UdpAddress beacon_to{{127, 0, 0, 1}, 10001};
  std::chrono::milliseconds beacon_period{5000};
};

using SimLog = std::function<void(const std::string&)>;

// What discovery says about adoption at the moment of a reply.
struct SimAdoption {
  bool adopted = false;
  std::string controller_id;  // canonical UUID text; empty when none
};
using SimAdoptionSource = std::function<SimAdoption()>;

// True for addresses in 127.0.0.0/8.
bool IsLoopback(const std::array<std::uint8_t, 4>& ip);

class SimDevice {
 public:
  // Without `adoption`, replies carry the profile's fixed adopted flag.
  SimDevice(toolkit::net::Runtime& runtime, SimDeviceProfile profile, SimNetwork net, SimLog log,
            SimAdoptionSource adoption = {});
  ~SimDevice();
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  // Binds the device's sockets and starts answering; refuses addresses
  // outside 127.0.0.0/8.
  Error Start();
  // Closes the sockets and cancels the beacon timer.
  void Stop();

  // The discovery reply (command 0) or beacon (command 6) of this device.
  Result<wire::discovery::Buffer> Announcement(std::uint8_t cmd) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavri::tools
