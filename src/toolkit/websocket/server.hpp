#pragma once
// Long-lived WebSocket connections addressed by a key (a device's MAC, a
// console user's key). Each connection is pinged every 10 s and dropped when
// no pong arrives within 15 s of the previous one.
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

class Server : public Registry {
 public:
  using MessageHandler = std::function<void(const std::string& key, Frame frame, const std::string& bytes)>;
  // Runs a task somewhere that may block (the worker pool).
  using Poster = std::function<void(std::function<void()>)>;

  Server(std::shared_ptr<toolkit::Logger> log, Poster poster = {});

  // Stores the connection under the key and starts it; a connection already
  // under that key is closed.
  void Register(const std::string& key, std::shared_ptr<Conn> conn) override;
  // Removes the key and closes its connection.
  void Unregister(const std::string& key);
  // Queues one binary frame to the client of that key.
  Error Send(const std::string& key, std::string bytes);
  std::vector<std::string> Clients() const;
  // Frames of every client go to this handler (on the poster when given).
  void SetMessageHandleFunc(MessageHandler handler);
  const std::shared_ptr<toolkit::Logger>& Logger() const { return log_; }

 private:
  void departed(const std::string& key, const std::shared_ptr<Conn>& conn);

  std::shared_ptr<toolkit::Logger> log_;
  Poster poster_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Conn>> clients_;
  std::shared_ptr<MessageHandler> handler_;  // swapped whole under mu_
};

}  // namespace tavri::toolkit::websocket
