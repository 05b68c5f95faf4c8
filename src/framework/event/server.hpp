#pragma once
// The front end's live event socket: every change is broadcast to every
// connected client as one binme message carrying a DCPv4 event. A client must
// ping at least every 3 minutes; broadcasts never wait for a slow client.
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/event/event_sink.hpp"
#include "toolkit/error.hpp"
#include "toolkit/http/context.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/websocket/conn.hpp"

namespace tavri::framework {

// Accepts a Host of exactly "localhost" or "127.0.0.1", optionally with a
// port, or a page of the same origin: the first Origin's host and port
// (scheme removed, compared without regard to case) equal the Host. Other
// sites must not read the console's events.
bool CheckEventOrigin(const toolkit::http::Request& req);

class EventServer : public EventSink {
 public:
  explicit EventServer(std::shared_ptr<toolkit::Logger> log,
                       std::chrono::steady_clock::duration event_ttl = std::chrono::minutes(3));

  // The handshake for GET /v1/events; the connection joins after the handler
  // returns. Fails with "upgrading connection: %w".
  Error Upgrade(toolkit::http::Context& ctx);
  void SendBinme(const std::string& event, const nlohmann::ordered_json& payload,
                 const SendOptions& options = {}) override;
  Error SendJSON(const nlohmann::ordered_json& value);
  std::vector<std::string> Clients() const;
  // Closes every client with this code (1001 at shutdown).
  void CloseAll(std::uint16_t code);

 private:
  void join(std::shared_ptr<toolkit::websocket::Conn> conn);
  std::string remove(const toolkit::websocket::Conn* conn);
  void broadcast(std::shared_ptr<const std::string> frame, toolkit::websocket::Frame type);

  std::shared_ptr<toolkit::Logger> log_;
  std::chrono::steady_clock::duration event_ttl_;
  mutable std::shared_mutex mu_;
  // Set by CloseAll: clients that arrive afterwards are closed with its code.
  bool closing_ = false;
  std::uint16_t closing_code_ = 1001;
  std::map<const toolkit::websocket::Conn*,
           std::pair<std::string, std::shared_ptr<toolkit::websocket::Conn>>>
      clients_;
};

}  // namespace tavri::framework
