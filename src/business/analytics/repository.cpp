#include "business/analytics/repository.hpp"

namespace tavri::business::analytics {

Error Repo::CreateAggregateEntry(const std::string& id) {
  auto rows =
      db_.Create("INSERT INTO analytics (id) VALUES ($1)", toolkit::database::MakeParams(id));
  return rows ? Error() : rows.Err();
}

Error Repo::CreateDev(const std::string& device_id) {
  auto rows = db_.Create(
      "INSERT INTO device_analytics (device_id, source, surround, volume, eq) "
      "VALUES ($1::uuid, '{}', '{}', '{}', '{}') ON CONFLICT (device_id) DO NOTHING",
      toolkit::database::MakeParams(device_id));
  return rows ? Error() : rows.Err();
}

Result<AggregateRow> Repo::GetAggregate() {
  auto row = db_.First("SELECT id::text FROM analytics LIMIT 1");
  if (!row) return row.Err();
  return AggregateRow{(*row)[0].c_str()};
}

}  // namespace tavri::business::analytics
