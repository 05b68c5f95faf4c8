#pragma once
// The front end's live event socket: every change is broadcast to every
// connected client as one binme message carrying a DCPv4 event. A client must
// ping at least every 3 minutes; broadcasts never wait for a slow client.
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/error.hpp"
#include "toolkit/http/context.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/websocket/conn.hpp"

namespace tavri::framework {

// Event names sent to the front end.
namespace events {
inline constexpr const char* kDeviceCreated = "DEVICE_CREATED";
inline constexpr const char* kDeviceUpdated = "DEVICE_UPDATED";
inline constexpr const char* kDeviceConnected = "DEVICE_CONNECTED";
inline constexpr const char* kDeviceDeleted = "DEVICE_DELETED";
inline constexpr const char* kDeviceDiscovered = "DEVICE_DISCOVERED";
inline constexpr const char* kDeviceAdoptTimeout = "DEVICE_ADOPT_TIMEOUT";
inline constexpr const char* kFwUpdateAvailable = "FW_UPDATE_AVAILABLE";
inline constexpr const char* kGroupCreated = "GROUP_CREATED";
inline constexpr const char* kGroupUpdated = "GROUP_UPDATED";
inline constexpr const char* kGroupDeleted = "GROUP_DELETED";
inline constexpr const char* kSpaceUpdated = "SPACE_UPDATED";
inline constexpr const char* kRestoreStarted = "RESTORE_STARTED";
inline constexpr const char* kRestoreProgress = "RESTORE_PROGRESS";
inline constexpr const char* kRestoreCompleted = "RESTORE_COMPLETED";
}  // namespace events

struct SendOptions {
  std::optional<std::string> override_id;
  std::vector<std::pair<std::string, std::string>> custom_headers;
};

// What emitters see of the event server.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void SendBinme(const std::string& event, const nlohmann::ordered_json& payload,
                         const SendOptions& options = {}) = 0;
};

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

 private:
  void join(std::shared_ptr<toolkit::websocket::Conn> conn);
  std::string remove(const toolkit::websocket::Conn* conn);
  void broadcast(std::shared_ptr<const std::string> frame, toolkit::websocket::Frame type);

  std::shared_ptr<toolkit::Logger> log_;
  std::chrono::steady_clock::duration event_ttl_;
  mutable std::shared_mutex mu_;
  std::map<const toolkit::websocket::Conn*, std::pair<std::string, std::shared_ptr<toolkit::websocket::Conn>>> clients_;
};

}  // namespace tavri::framework
