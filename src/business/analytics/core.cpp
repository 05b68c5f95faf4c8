/*
 * Each read loads its device records first, has the accountant bring the statistics up to date,
 * and renders only what that returns, so a failed refresh gives an error and not stale totals.
 */
#include "business/analytics/core.hpp"

namespace tavri::business::analytics {

Result<Json> Core::GetAggregate() {
  auto all = devices_.FindAll();
  if (!all) return Errorf("retrieving all devices: {}", all.Err());
  auto agg = accountant_.RefreshAggregate(*all);
  if (!agg) return agg.Err();
  return AggregateUseAPI(*agg);
}

Result<Json> Core::FindByDeviceID(const std::string& id) {
  auto d = devices_.FindByID(id);
  if (!d) return d.Err();
  auto stats = accountant_.RefreshDevice(*d);
  if (!stats) return stats.Err();
  return DevUseAPI(*stats);
}

}  // namespace tavri::business::analytics
