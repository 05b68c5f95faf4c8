#pragma once
// One accepted WebSocket connection, independent of the transport under it.
// Every frame of a connection, control frames included, goes through one
// writer whose queue the connection's strand owns; a peer that cannot keep
// up is disconnected.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "toolkit/error.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::toolkit::websocket {

enum class Frame { kText, kBinary };

// Why a connection ended when its read deadline passed.
inline const Error ErrReadTimeout = Error::Sentinel("i/o timeout");

using Duration = std::chrono::steady_clock::duration;

// Limits and deadlines of accepted connections.
struct ConnOptions {
  std::size_t read_limit = 1024 * 1024;  // larger messages close with 1009
  // Outgoing data waiting per connection, in frames and in bytes: a stalled
  // reader must not pin a thousand large lists.
  std::size_t queue_frames = 8192;
  std::size_t queue_bytes = 16 * 1024 * 1024;
  Duration write_timeout = std::chrono::seconds(30);  // one data frame
  Duration ping_timeout = std::chrono::seconds(3);    // one ping
  Duration close_timeout = std::chrono::seconds(1);   // the closing handshake
  std::shared_ptr<Logger> log;  // overflows and handler faults
};

class Conn {
 public:
  struct Handlers {
    // Called on the connection's strand before on_message; must not block.
    // True when it consumed the frame (an answer to a pending request is
    // delivered here, so it never waits for a worker).
    std::function<bool(Frame, const std::string&)> intercept;
    // Called on the worker pool, one frame at a time and in arrival order:
    // the connection reads the next frame only after it returned. A fault
    // closes this connection.
    std::function<void(Frame, std::string)> on_message;
    // Called on the strand; keep them short and never block.
    std::function<void(const std::string& payload)> on_ping;  // the pong is sent already
    std::function<void(const std::string& payload)> on_pong;
    // The read loop ended (peer closed, error, deadline); called exactly once.
    std::function<void(const Error& why)> on_end;
  };

  virtual ~Conn() = default;

  // Starts reading; until then frames wait in the socket.
  virtual void Start(Handlers handlers) = 0;
  // Queues a data frame. False when the connection is closing or its queue
  // overflowed (the connection is then closed).
  virtual bool Send(std::shared_ptr<const std::string> bytes, Frame frame = Frame::kBinary) = 0;
  virtual void Ping(std::string payload = "") = 0;
  // Sends a close frame (no status code when empty) and ends the connection.
  virtual void Close(std::optional<std::uint16_t> code = std::nullopt) = 0;
  // The same with a reason text for the peer, cut to the 123 bytes a close
  // frame carries (never inside a UTF-8 character).
  virtual void Close(std::uint16_t code, std::string reason) = 0;
  // The read loop fails once this long passes without the deadline being set
  // again; nullopt removes the deadline.
  virtual void SetReadDeadline(std::optional<Duration> from_now) = 0;
  // Sends an empty ping this often (nullopt stops); a ping that cannot be
  // written ends the connection.
  virtual void SetPingInterval(std::optional<Duration> every) = 0;
  virtual std::string RemoteAddr() const = 0;
};

// Where upgraded connections are handed over, under a key.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual void Register(const std::string& key, std::shared_ptr<Conn> conn) = 0;
};

}  // namespace tavri::toolkit::websocket
