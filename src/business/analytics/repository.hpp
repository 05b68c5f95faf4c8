#pragma once
// The usage statistics tables: one row per device and the aggregate row.
#include <string>

#include "toolkit/database/executor.hpp"
#include "toolkit/error.hpp"

namespace tavri::business::analytics {

struct AggregateRow {
  std::string id;
};

class Repo {
 public:
  explicit Repo(toolkit::database::Executor& db) : db_(db) {}

  Error CreateAggregateEntry(const std::string& id);
  // The statistics row of a device, with empty counters; a row that already
  // exists is kept as it is, so a repeated adoption never fails here.
  Error CreateDev(const std::string& device_id);
  // The single aggregate row, or ResourceNotFound.
  Result<AggregateRow> GetAggregate();

 private:
  toolkit::database::Executor& db_;
};

}  // namespace tavri::business::analytics
