/*
 * Answers two HTTP queries from the analytics core: the aggregate over usage, and the totals of
 * the one device named in the path. The route builder makes a single handler object that both
 * route lambdas share, so it lives as long as either route does; the core is only referenced and
 * must outlive them.
 */
#include "api/analytics_handlers.hpp"

#include <fmt/format.h>

#include "api/routes.hpp"
#include "business/device/core.hpp"

namespace tavri::api::analytics {

using toolkit::http::Context;

void Handlers::Query(Context& ctx) const {
  auto agg = core_.GetAggregate();
  if (!agg) return resp_.Err(ctx, 500, agg.Err());
  toolkit::http::Single(ctx, 200, *agg);
}

void Handlers::QueryDevice(Context& ctx) const {
  const std::string raw = ctx.Req.Var("deviceID");
  // The core is asked with the canonical form, while the 400 answer quotes the id as it was sent.
  auto id = business::device::CanonicalUUID(raw);
  if (!id) return resp_.Err(ctx, 400, Errorf("invalid device id[{}]", raw));
  auto stats = core_.FindByDeviceID(*id);
  if (!stats) {
    if (Is(stats.Err(), business::device::ErrNotFound)) {
      return resp_.Err(ctx, 404, Errorf("id[{}]: {}", *id, stats.Err()));
    }
    return resp_.Err(ctx, 500, stats.Err());
  }
  toolkit::http::Single(ctx, 200, *stats);
}

}  // namespace tavri::api::analytics

namespace tavri::api {

std::vector<framework::API> AnalyticsRoutes(const toolkit::http::RespLogger& resp,
                                            business::analytics::Core& core) {
  auto h = std::make_shared<analytics::Handlers>(resp, core);
  std::vector<framework::API> apis;
  apis.push_back({"GET", "/v1/info/analytics", [h](toolkit::http::Context& c) { h->Query(c); }});
  apis.push_back({"GET", fmt::format("/v1/info/analytics/{{deviceID:{}}}", kIDPattern),
                  [h](toolkit::http::Context& c) { h->QueryDevice(c); }});
  return apis;
}

}  // namespace tavri::api
