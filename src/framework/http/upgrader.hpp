#pragma once
// The internal server's WebSocket upgrader: checks the origin, upgrades, and
// registers the connection with the keyed WebSocket server under a key made
// of the user id and the time.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "toolkit/error.hpp"
#include "toolkit/http/context.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/websocket/conn.hpp"

namespace tavri::framework {

// True for a Host of exactly "localhost" or "127.0.0.1", optionally followed
// by ":<port>"; "localhost.example" and the like are other hosts.
bool IsLocalHost(std::string_view host);

// The internal upgrader's rule: a local Host, or a first Origin value equal to
// the Host as a string (so "http://console:8080" never equals "console:8080").
// Refuses everything else, a request without Origin included.
bool CheckOrigin(const toolkit::http::Request& req);

// "<user id>_<time, RFC 3339 with nanoseconds and the local offset>".
std::string WsKey(const std::string& user_id, std::chrono::system_clock::time_point t);
Result<std::pair<std::string, std::chrono::system_clock::time_point>> ParseWSKey(
    const std::string& key);

class Upgrader {
 public:
  Upgrader(std::shared_ptr<toolkit::Logger> log, std::string scope,
           toolkit::websocket::Registry& target)
      : log_(std::move(log)), scope_(std::move(scope)), target_(target) {}

  void ServeWebsocket(toolkit::http::Context& ctx);

 private:
  std::shared_ptr<toolkit::Logger> log_;
  std::string scope_;
  toolkit::websocket::Registry& target_;
};

}  // namespace tavri::framework
