#pragma once
// The usage statistics tables: one row per device (device_analytics) and the
// single aggregate row (analytics). Bound to a transaction by UnderTx; the
// reads for update lock the row until that transaction ends.
#include <functional>
#include <string>
#include <vector>

#include "business/analytics/stats.hpp"
#include "toolkit/database/executor.hpp"
#include "toolkit/error.hpp"

namespace tavri::business::analytics {

inline const Error ErrNotFound = Error::Sentinel("device analytics entry not found");

class Repo {
 public:
  explicit Repo(toolkit::database::Executor& db) : db_(&db) {}

  // The same repository bound to a transaction.
  Repo UnderTx(toolkit::database::Executor& tx) const { return Repo(tx); }

  // The aggregate row with empty totals.
  Error CreateAggregateEntry(const std::string& id);
  // The single aggregate row, locked for update; ResourceNotFound when there is none.
  Result<Aggregate> GetAggregate();
  // Writes the four columns of the row with the aggregate's id.
  Error UpdateAggregate(const Aggregate& a);

  // The statistics row of a device, with empty totals; a row that already
  // exists is kept as it is, so a repeated adoption never fails here.
  Error CreateDev(const std::string& device_id);
  // The device's row, locked for update; ErrNotFound when there is none.
  Result<DeviceAnalytics> GetDev(const std::string& device_id);
  Result<std::vector<DeviceAnalytics>> GetAllDevAnalytics();
  // ErrNotFound when no row has the device's id.
  Error UpdateDev(const DeviceAnalytics& d);

  // Rows written by older versions may hold NULL columns, which no reader
  // accepts: they become empty structures (the same as a new row).
  Error RepairNullColumns();

 private:
  toolkit::database::Executor* db_;
};

// The start-up step: repairs NULL columns, then makes sure the aggregate row
// exists, creating it with `new_id()` when it does not.
Error InitAggregate(Repo& repo, const std::function<std::string()>& new_id);

}  // namespace tavri::business::analytics
