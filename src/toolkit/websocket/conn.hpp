#pragma once
// One accepted WebSocket connection, independent of the transport under it.
// Every frame of a connection, control frames included, goes through one
// writer with a bounded queue; a peer that cannot keep up is disconnected.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "toolkit/error.hpp"

namespace tavri::toolkit::websocket {

enum class Frame { kText, kBinary };

// Why a connection ended when its read deadline passed.
inline const Error ErrReadTimeout = Error::Sentinel("i/o timeout");

class Conn {
 public:
  struct Handlers {
    // Called on an I/O thread: keep them short and never block.
    std::function<void(Frame, std::string)> on_message;
    std::function<void(const std::string& payload)> on_ping;  // the pong is sent already
    std::function<void(const std::string& payload)> on_pong;
    // The read loop ended (peer closed, error, deadline); called exactly once.
    std::function<void(const Error& why)> on_end;
  };

  virtual ~Conn() = default;

  // Starts reading; until then frames wait in the socket.
  virtual void Start(Handlers handlers) = 0;
  // Queues a data frame. False when the connection is closed or its queue
  // overflowed (the connection is then closed).
  virtual bool Send(std::shared_ptr<const std::string> bytes, Frame frame = Frame::kBinary) = 0;
  virtual void Ping(std::string payload = "") = 0;
  // Sends a close frame (no status code when empty) and ends the connection.
  virtual void Close(std::optional<std::uint16_t> code = std::nullopt) = 0;
  // The read loop fails once this long passes without the deadline being set
  // again; nullopt removes the deadline.
  virtual void SetReadDeadline(std::optional<std::chrono::steady_clock::duration> from_now) = 0;
  // Sends an empty ping this often (nullopt stops); a ping that cannot be
  // written ends the connection.
  virtual void SetPingInterval(std::optional<std::chrono::steady_clock::duration> every) = 0;
  virtual std::string RemoteAddr() const = 0;
};

// Where upgraded connections are handed over, under a key.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual void Register(const std::string& key, std::shared_ptr<Conn> conn) = 0;
};

}  // namespace tavri::toolkit::websocket
