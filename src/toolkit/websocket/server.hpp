#pragma once
// Long-lived WebSocket connections addressed by a key (a device's MAC, a
// console user's key). Each connection is pinged every 10 s and dropped when
// no pong arrives within 15 s of the previous one. Frames of one connection
// reach the handler one at a time, in order.
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "toolkit/error.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/websocket/conn.hpp"

namespace tavri::toolkit::websocket {

inline const Error ErrClientNotFound = Error::Sentinel("client is not found");

struct ServerOptions {
  Duration ping_every = std::chrono::seconds(10);
  Duration pong_wait = std::chrono::seconds(15);
};

class Server : public Registry {
 public:
  // Runs on the worker pool and may block.
  using MessageHandler = std::function<void(const std::string& key, Frame frame, const std::string& bytes)>;
  // Runs on the connection's I/O strand before the handler and must not
  // block; true when it consumed the frame (answers to pending requests).
  using InterceptFunc = std::function<bool(const std::string& key, Frame frame, const std::string& bytes)>;

  explicit Server(std::shared_ptr<toolkit::Logger> log, ServerOptions options = {});

  // Stores the connection under the key and starts it; a connection already
  // under that key is closed.
  void Register(const std::string& key, std::shared_ptr<Conn> conn) override;
  // Removes the key and closes its connection.
  void Unregister(const std::string& key);
  // Queues one binary frame to the client of that key.
  Error Send(const std::string& key, std::string bytes);
  std::vector<std::string> Clients() const;
  // Frames of every client go to this handler.
  void SetMessageHandleFunc(MessageHandler handler);
  void SetInterceptFunc(InterceptFunc intercept);
  // Closes every connection with this code (1001 at shutdown).
  void CloseAll(std::uint16_t code);
  const std::shared_ptr<toolkit::Logger>& Logger() const { return log_; }

 private:
  void departed(const std::string& key, const std::shared_ptr<Conn>& conn);

  std::shared_ptr<toolkit::Logger> log_;
  ServerOptions options_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Conn>> clients_;
  std::shared_ptr<MessageHandler> handler_;  // swapped whole under mu_
  std::shared_ptr<InterceptFunc> intercept_;
};

}  // namespace tavri::toolkit::websocket
