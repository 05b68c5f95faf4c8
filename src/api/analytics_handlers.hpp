#pragma once
// The usage statistics API (debug only): the aggregate and one device's
// totals, each folded up to now before it is shown.
#include <vector>

#include "business/analytics/core.hpp"
#include "framework/app/application.hpp"
#include "toolkit/http/context.hpp"
#include "toolkit/http/responses.hpp"

namespace tavri::api::analytics {

class Handlers {
 public:
  Handlers(toolkit::http::RespLogger resp, business::analytics::Core& core)
      : resp_(std::move(resp)), core_(core) {}

  void Query(toolkit::http::Context& ctx) const;
  void QueryDevice(toolkit::http::Context& ctx) const;

 private:
  toolkit::http::RespLogger resp_;
  business::analytics::Core& core_;
};

}  // namespace tavri::api::analytics

namespace tavri::api {

// The usage statistics routes (debug only).
std::vector<framework::API> AnalyticsRoutes(const toolkit::http::RespLogger& resp,
                                            business::analytics::Core& core);

}  // namespace tavri::api
