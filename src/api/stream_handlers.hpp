#pragma once
// Talk-PA: switches the devices' live public-address listener on or off
// through their HTTPS API and tells the caller the port to stream to.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "business/device/core.hpp"
#include "framework/app/application.hpp"
#include "toolkit/config.hpp"
#include "toolkit/error.hpp"
#include "toolkit/http/client.hpp"
#include "toolkit/http/context.hpp"
#include "toolkit/http/responses.hpp"

namespace tavri::api::stream {

struct HandlerOptions {
  // Waits between attempts; tests replace it to record the schedule.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds device_timeout = std::chrono::seconds(10);
};

class Handlers {
 public:
  // `root` is the root configuration (`talkpa.port`, `firmware.port`).
  Handlers(toolkit::http::RespLogger resp, business::device::Core& core, toolkit::Config root,
           std::shared_ptr<const toolkit::http::HttpClient> http, HandlerOptions options = {});

  void TalkPA(toolkit::http::Context& ctx) const;

  // Switches talk-PA on one device, with retries.
  Error triggerDeviceTalkPA(const std::string& device_id, bool enable) const;
  Error makeDeviceAPICall(const std::string& ip, bool enable) const;

 private:
  void sleep(std::chrono::milliseconds d) const;

  toolkit::http::RespLogger resp_;
  std::shared_ptr<toolkit::Logger> log_;
  business::device::Core& core_;
  std::int64_t talkpa_port_ = 0;
  std::int64_t firmware_port_ = 0;
  std::shared_ptr<const toolkit::http::HttpClient> http_;
  HandlerOptions opt_;
};

}  // namespace tavri::api::stream

namespace tavri::api {

// The talk-PA route, over handlers the caller keeps alive
// as long as the route.
std::vector<framework::API> StreamRoutes(const toolkit::http::RespLogger& resp,
                                         stream::Handlers& h);
// The same row over handlers of its own, kept by the route.
std::vector<framework::API> StreamRoutes(const toolkit::http::RespLogger& resp,
                                         business::device::Core& core, const toolkit::Config& root,
                                         std::shared_ptr<const toolkit::http::HttpClient> http);

}  // namespace tavri::api
