#include "api/routes.hpp"

#include "api/alarm_handlers.hpp"
#include "api/analytics_handlers.hpp"
#include "api/device_handlers.hpp"
#include "api/device_socket.hpp"
#include "api/group_handlers.hpp"
#include "api/space_handlers.hpp"
#include "api/stream_handlers.hpp"
#include "business/device/firmware_check.hpp"

namespace tavri::api {

std::vector<framework::API> Internal(const toolkit::Config& root, const toolkit::http::RespLogger& resp,
                                     const Handlers& handlers) {
  auto info = std::make_shared<InfoHandlers>(resp, handlers.readiness);
  std::vector<framework::API> apis;
  const auto append = [&apis](std::vector<framework::API> rows) {
    for (auto& row : rows) apis.push_back(std::move(row));
  };
  if (handlers.devices) append(DeviceRoutes(resp, *handlers.devices));
  if (handlers.groups) append(GroupRoutes(resp, *handlers.groups));
  if (handlers.devices) append(AutolinkRoutes(resp, *handlers.devices));
  if (handlers.events) {
    framework::EventServer* events = handlers.events;
    apis.push_back({"GET", "/v1/events", [events, resp](toolkit::http::Context& c) {
                      if (Error err = events->Upgrade(c)) {
                        // A refused handshake has its answer already.
                        if (!c.Resp.written) resp.Err(c, 500, err);
                      }
                    },
                    false, toolkit::http::Runs::kInline});
  }
  if (handlers.space) append(SpaceRoutes(resp, *handlers.space));
  if (handlers.recovery && handlers.events) {
    append(RecoveryRoutes(resp, *handlers.recovery, *handlers.events, handlers.recovery_folder));
  }
  if (handlers.devices && handlers.alarm && handlers.device_http) {
    append(AlarmRoutes(resp, *handlers.devices, root, handlers.tts, *handlers.alarm, handlers.device_http));
    append(StreamRoutes(resp, *handlers.devices, root, handlers.device_http));
  }
  apis.push_back({"GET", "/v1/info", [info](toolkit::http::Context& c) { info->Info(c); }, false,
                  toolkit::http::Runs::kInline});
  if (root.GetBool("debug")) {
    apis.push_back({"GET", "/v1/info/debug/readyz", [info](toolkit::http::Context& c) { info->Readyz(c); }});
    apis.push_back({"GET", "/v1/info/debug/livez", [info](toolkit::http::Context& c) { info->Livez(c); }});
    if (handlers.analytics) append(AnalyticsRoutes(resp, *handlers.analytics));
  }
  return apis;
}

std::vector<framework::API> Public(framework::Application& app, const toolkit::http::RespLogger& resp,
                                   const Handlers& handlers) {
  std::vector<framework::API> apis;
  if (handlers.devices && app.ExternalWss()) {
    for (auto& row : DeviceSocketRoutes(resp, *handlers.devices, *app.ExternalWss(), app.Runtime())) {
      apis.push_back(std::move(row));
    }
  }
  if (handlers.firmware) {
    framework::firmware::Manager* firmware = handlers.firmware;
    apis.push_back({"GET", "/v1/firmware/{product}/{file}",
                    [firmware](toolkit::http::Context& c) { business::device::UpgradeFW(*firmware, c); }});
  }
  return apis;
}

std::map<std::string, std::string> StaticServer(framework::Application& app) {
  const auto albumart = app.Config("albumart").value_or(toolkit::Config());
  return {{"/api/v1/albumart/", albumart.GetString("folder")}};
}

void RegisterRoutes(framework::Application& app, const Handlers& handlers) {
  const toolkit::http::RespLogger resp(app.Logger("http"));
  // The console core's endpoints come first, as the internal server is made.
  auto console = std::make_shared<ConsoleHandlers>(app, app.CloudAPI(), handlers.backup);
  std::vector<framework::API> internal = console->Routes(console);
  for (auto& api : Internal(app.GetCore().Root(), resp, handlers)) internal.push_back(std::move(api));
  app.SetInternalHTTPApi(internal);
  // Backup files may be larger than the default body limit allows.
  if (handlers.recovery && app.InternalHTTP()) {
    app.InternalHTTP()->SetBodyLimit(std::string("/api") + recovery::kImportPath, recovery::kImportBodyLimit);
  }
  app.SetPublicHTTPApi(Public(app, resp, handlers));
  app.SetInternalStaticServer(StaticServer(app));
}

}  // namespace tavri::api
