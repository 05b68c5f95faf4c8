#pragma once
// The application's REST routes, registered once before the servers start.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/console_handlers.hpp"
#include "api/info.hpp"
#include "api/recovery_handlers.hpp"
#include "business/analytics/core.hpp"
#include "business/audio/alarm_agent.hpp"
#include "business/audio/tts.hpp"
#include "business/device/core.hpp"
#include "business/group/core.hpp"
#include "business/space/core.hpp"
#include "framework/app/application.hpp"
#include "framework/event/server.hpp"

namespace tavri::api {

// The device and group id pattern of the routes: lower-case UUIDs of variant 8, 9, a or b.
inline constexpr const char* kIDPattern = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

struct Handlers {
  framework::EventServer* events = nullptr;
  business::device::Core* devices = nullptr;  // none: no device routes
  business::group::Core* groups = nullptr;    // none: no group routes
  business::space::Core* space = nullptr;     // none: no space routes
  business::analytics::Core* analytics = nullptr;  // none: no statistics routes
  framework::firmware::Manager* firmware = nullptr;  // none: no firmware file route
  // The alarm and talk-PA routes need the device core and both of these.
  business::audio::AlarmAgent* alarm = nullptr;
  business::audio::TTS* tts = nullptr;  // none: spoken alarms fail
  // The client of device calls (the devices' own certificates are not checked).
  std::shared_ptr<const toolkit::http::HttpClient> device_http;
  std::shared_ptr<framework::backup::Manager> backup;  // required
  recovery::RecoveryService* recovery = nullptr;       // none: no recovery routes
  std::string recovery_folder;
  std::vector<ReadinessCheck> readiness;
};

// The internal routes in table order; the debug-only rows when `debug` is set.
std::vector<framework::API> Internal(const toolkit::Config& root, const toolkit::http::RespLogger& resp,
                                     const Handlers& handlers);
// The routes of the public (TLS) server.
std::vector<framework::API> Public(framework::Application& app, const toolkit::http::RespLogger& resp,
                                   const Handlers& handlers);
// The static routes of the internal server: album art.
std::map<std::string, std::string> StaticServer(framework::Application& app);

void RegisterRoutes(framework::Application& app, const Handlers& handlers);

}  // namespace tavri::api
