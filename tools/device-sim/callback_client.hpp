#pragma once
// The device's call-back to the console after an accepted adoption request:
// a TLS WebSocket (the console's certificate is not verified, as devices do
// before adoption) from the device's own address to the first reachable
// console address, carrying the device's MAC, token and platform headers and
// the sub-protocol "dcp4". Binary frames in both directions.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavri::tools::device_sim {

struct CallbackTarget {
  std::string host;  // dotted IPv4
  std::uint16_t port = 0;
  std::string path;  // "/api/v1/wss"

  std::string String() const;
};

// One entry of the adoption request's `hosts`, "ip:port/path"; nullopt when
// it has another shape.
std::optional<CallbackTarget> ParseHostEntry(const std::string& entry);

struct CallbackIdentity {
  std::string local_ip;  // the device's address, the connection's source
  std::string mac;       // 12 upper-case hex digits
  std::string token;
  std::string platform;
};

class CallbackClient {
 public:
  struct Handlers {
    // Connected to this target (after the WebSocket handshake).
    std::function<void(const CallbackTarget&)> connected;
    // A target that could not be reached, with the reason.
    std::function<void(const CallbackTarget&, const std::string&)> unreachable;
    // One binary frame from the console.
    std::function<void(std::vector<std::uint8_t>)> frame;
    // The end: after the socket closed, or when no target was reachable.
    std::function<void(const std::string&)> closed;
  };

  // Read limit of one frame; larger frames close the socket.
  static constexpr std::size_t kReadLimit = 8 * 1024 * 1024;

  CallbackClient(boost::asio::io_context& io, CallbackIdentity identity,
                 std::vector<CallbackTarget> targets, Handlers handlers);
  ~CallbackClient();

  // Tries the targets in order until one answers.
  void Start();
  // Queues one binary frame; dropped when not connected.
  void Send(std::vector<std::uint8_t> frame);
  // Closes the socket (normal closure); `closed` follows.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavri::tools::device_sim
