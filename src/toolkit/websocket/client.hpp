#pragma once
// A WebSocket client that stays connected: it dials, keeps the connection
// alive with pings, drops a peer that stops answering them, and dials again
// after a fixed pause until it is stopped. Frames go through the same
// strand-owned writer as accepted connections.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "toolkit/error.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/net/runtime.hpp"
#include "toolkit/websocket/conn.hpp"

namespace tavri::toolkit::websocket {

inline const Error ErrConnectionTerminated = Error::Sentinel("connection terminated");
inline const Error ErrAlreadyStarted = Error::Sentinel("already started");
inline const Error ErrNoConnection = Error::Sentinel("no connection");

struct ClientOptions {
  Duration retry_every = std::chrono::seconds(5);   // pause after a failed or lost connection
  Duration handshake = std::chrono::seconds(10);     // connect and opening handshake
  Duration ping_every = std::chrono::seconds(10);
  Duration pong_wait = std::chrono::seconds(15);     // read deadline set by each pong
  ConnOptions conn = defaultConn();

 private:
  static ConnOptions defaultConn() {
    ConnOptions c;
    c.ping_timeout = std::chrono::seconds(3);
    c.close_timeout = std::chrono::seconds(3);
    return c;
  }
};

class Client {
 public:
  struct Handlers {
    // On the connection's strand; must not block. True when it consumed the frame.
    std::function<bool(Frame, const std::string&)> intercept;
    // On the worker pool, one frame at a time, in arrival order.
    std::function<void(Frame, std::string)> on_message;
  };

  // `url` is ws://host[:port]/path.
  Client(net::Runtime& runtime, std::string url, Handlers handlers, std::shared_ptr<Logger> log,
         ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the connect loop on the I/O threads and returns at once;
  // ErrConnectionTerminated after Stop, ErrAlreadyStarted when running.
  Error Start();
  // Ends the loop for good: closes the current connection with 1000.
  void Stop();
  // Blocks until the loop has ended (after Stop); at most `limit`.
  bool Wait(Duration limit);

  // Queues one frame on the current connection; ErrNoConnection without one.
  Error Send(std::string bytes, Frame frame = Frame::kBinary);
  bool Connected() const;
  const std::string& URL() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavri::toolkit::websocket
