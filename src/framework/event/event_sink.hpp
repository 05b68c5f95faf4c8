#pragma once
// What emitters of front-end events see: the event names and one call to
// broadcast an event. Emitters never need the event server itself.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void SendBinme(const std::string& event, const nlohmann::ordered_json& payload,
                         const SendOptions& options = {}) = 0;
};

}  // namespace tavri::framework
