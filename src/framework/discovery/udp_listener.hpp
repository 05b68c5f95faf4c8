#pragma once
// The receive loop shared by the three discovery listeners: a socket on the
// shared io_context, 1,024-byte reads, decoding, and the listener's trigger.
// Subclasses only say how their socket is opened.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "framework/discovery/closer.hpp"
#include "framework/discovery/line_logger.hpp"
#include "framework/discovery/listener.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/net/runtime.hpp"

namespace tavri::framework::discovery {

class UdpListener : public virtual Listener {
 public:
  ~UdpListener() override;
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;

  Error Reset() override;
  void Listen(std::function<void(Error)> done) override;
  void ForceClose() override;

  bool IsClosed() const;
  // The error of the last close.
  Error CloseErr() const;
  // Where the socket is bound, while one is open.
  std::optional<wire::discovery::UdpAddress> LocalAddr() const;

 protected:
  // tag: "broadcast", "multicast" or "unicast"; kind: the class name in close errors.
  UdpListener(toolkit::net::Runtime& runtime, std::shared_ptr<toolkit::Logger> log, Trigger trigger,
              std::string tag, std::string kind);

  // A new socket, configured and bound, as a file descriptor the listener takes over.
  virtual Result<int> open() = 0;

  // Writes one datagram from the listener's socket; ErrNotReady without one.
  Result<std::size_t> sendTo(std::span<const std::uint8_t> bytes,
                             const wire::discovery::UdpAddress& dst);

  const LineLogger& lines() const;

  // A UDP/IPv4 socket with address and port reuse, bound to ip:port.
  static Result<int> listenUDP(std::array<std::uint8_t, 4> ip, std::uint16_t port);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavri::framework::discovery
