/*
 * Stores the statistics structures as JSON text and decodes them again, one column per kind of
 * statistic. On a read, a field goes through column, which checks its type and NULL state and
 * parses it, then through the decoder for that column; the first bad column fails the row. A read
 * for update and the write that follows it belong in one transaction, since the row lock ends with
 * it. At start-up the NULL repair runs before the first read, which would otherwise fail on such a
 * row.
 */
#include "business/analytics/repository.hpp"

#include <pqxx/field>

#include "toolkit/database/errors.hpp"
#include "toolkit/json.hpp"

namespace tavri::business::analytics {
namespace {

namespace db = toolkit::database;

// Type ids of the columns a JSON text may come from.
constexpr pqxx::oid kJsonOID = 114, kJsonbOID = 3802, kTextOID = 25, kVarcharOID = 1043;

// The type is checked by its id, so a column of another type is refused even if its text would
// parse.
Result<Json> column(std::string_view name, const pqxx::field& f) {
  const pqxx::oid type = f.type();
  const bool text =
      type == kJsonOID || type == kJsonbOID || type == kTextOID || type == kVarcharOID;
  return ColumnJson(name, f.is_null() ? nullptr : f.c_str(), f.is_null(), text);
}

// Each column decoded by `decode`, the error naming the column's read.
template <class T, class Decode>
Error readColumn(std::string_view name, const pqxx::field& f, Decode decode, T& out) {
  // out is written only after both steps succeed, so a failed read leaves it as it was.
  auto j = column(name, f);
  if (!j) return j.Err();
  auto v = decode(*j);
  if (!v) return Errorf("unmarshalling {}: {}", name, v.Err());
  out = std::move(*v);
  return {};
}

std::string text(const Json& j) {
  return toolkit::json::Dump(j);
}

// readDev takes the columns by position, 0 to 4, so this order and its indexes must change
// together.
constexpr const char kDevSelect[] =
    "SELECT device_id::text, source, surround, volume, eq FROM device_analytics";

Result<DeviceAnalytics> readDev(const pqxx::row& row) {
  DeviceAnalytics d;
  d.DeviceID = row[0].c_str();
  if (Error e = readColumn("source", row[1], SourceFromJson, d.Source)) return e;
  if (Error e = readColumn("surround", row[2], SurroundFromJson, d.Surround)) return e;
  if (Error e = readColumn("volume", row[3], VolumeFromJson, d.Volume)) return e;
  if (Error e = readColumn("eq", row[4], EQFromJson, d.EQ)) return e;
  return d;
}

}  // namespace

Error Repo::CreateAggregateEntry(const std::string& id) {
  // The defaults go through the same functions as later updates, so a new row has the full shape;
  // the empty volume map is stored as a null volume_level, which reads back as empty.
  auto rows = db_->Create(
      "INSERT INTO analytics (id, source, surround, volume, eq) VALUES ($1::uuid, $2, $3, $4, $5)",
      db::MakeParams(id, text(ToJson(AggregateSource{})), text(ToJson(AggregateSurround{})),
                     text(AggregateVolumeJson(LevelMap{})), text(ToJson(AggregateEQ{}))));
  return rows ? Error() : rows.Err();
}

Result<Aggregate> Repo::GetAggregate() {
  // There is no filter or order: the query relies on the table holding one row. FOR UPDATE makes a
  // second transaction wait here, so two rounds of read, add and write cannot lose each other's
  // additions.
  auto row =
      db_->First("SELECT id::text, source, surround, volume, eq FROM analytics LIMIT 1 FOR UPDATE");
  if (!row) return row.Err();
  Aggregate a;
  a.ID = (*row)[0].c_str();
  if (Error e = readColumn("source", (*row)[1], AggregateSourceFromJson, a.Source)) return e;
  if (Error e = readColumn("surround", (*row)[2], AggregateSurroundFromJson, a.Surround)) return e;
  if (Error e = readColumn("volume", (*row)[3], AggregateVolumeFromJson, a.VolumeLevel)) return e;
  if (Error e = readColumn("eq", (*row)[4], AggregateEQFromJson, a.EQ)) return e;
  return a;
}

Error Repo::UpdateAggregate(const Aggregate& a) {
  auto rows = db_->Update(
      "UPDATE analytics SET source = $2, surround = $3, volume = $4, eq = $5 WHERE id = $1::uuid",
      db::MakeParams(a.ID, text(ToJson(a.Source)), text(ToJson(a.Surround)),
                     text(AggregateVolumeJson(a.VolumeLevel)), text(ToJson(a.EQ))));
  if (!rows) return rows.Err();
  // An update that matches no row is not an SQL error, so the count is checked; without this the
  // new totals would vanish unnoticed.
  if (*rows == 0) return db::ResourceNotFound;
  return {};
}

Error Repo::CreateDev(const std::string& device_id) {
  // An empty object is enough for a new row, as the decoders leave absent members at their
  // defaults.
  auto rows = db_->Create(
      "INSERT INTO device_analytics (device_id, source, surround, volume, eq) "
      "VALUES ($1::uuid, '{}', '{}', '{}', '{}') ON CONFLICT (device_id) DO NOTHING",
      db::MakeParams(device_id));
  return rows ? Error() : rows.Err();
}

Result<DeviceAnalytics> Repo::GetDev(const std::string& device_id) {
  static const std::string kSql =
      std::string(kDevSelect) + " WHERE device_id = $1::uuid FOR UPDATE";
  auto row = db_->First(kSql, {device_id});
  if (!row) return row.Err().Is(db::ResourceNotFound) ? ErrNotFound : row.Err();
  return readDev(*row);
}

Result<std::vector<DeviceAnalytics>> Repo::GetAllDevAnalytics() {
  // No FOR UPDATE here, so the rows are not locked; one row that cannot be decoded fails the whole
  // list.
  static const std::string kSql = std::string(kDevSelect) + " ORDER BY device_id";
  auto rows = db_->Find(kSql);
  if (!rows) return rows.Err();
  std::vector<DeviceAnalytics> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto d = readDev(row);
    if (!d) return d.Err();
    out.push_back(std::move(*d));
  }
  return out;
}

Error Repo::UpdateDev(const DeviceAnalytics& d) {
  auto rows = db_->Update(
      "UPDATE device_analytics SET source = $2, surround = $3, volume = $4, eq = $5 WHERE "
      "device_id = $1::uuid",
      db::MakeParams(d.DeviceID, text(ToJson(d.Source)), text(ToJson(d.Surround)),
                     text(ToJson(d.Volume)), text(ToJson(d.EQ))));
  if (!rows) return rows.Err();
  if (*rows == 0) return ErrNotFound;
  return {};
}

Error Repo::RepairNullColumns() {
  // COALESCE keeps the columns that have a value, so a row with only eq NULL loses none of its
  // other totals; the WHERE leaves complete rows untouched, and a second run changes nothing.
  auto agg = db_->Update(
      "UPDATE analytics SET source = COALESCE(source, $1::json), surround = COALESCE(surround, "
      "$2::json), "
      "volume = COALESCE(volume, $3::json), eq = COALESCE(eq, $4::json) "
      "WHERE source IS NULL OR surround IS NULL OR volume IS NULL OR eq IS NULL",
      db::MakeParams(text(ToJson(AggregateSource{})), text(ToJson(AggregateSurround{})),
                     text(AggregateVolumeJson(LevelMap{})), text(ToJson(AggregateEQ{}))));
  if (!agg) return Errorf("repairing aggregate stats: {}", agg.Err());
  auto dev = db_->Update(
      "UPDATE device_analytics SET source = COALESCE(source, '{}'), surround = COALESCE(surround, "
      "'{}'), "
      "volume = COALESCE(volume, '{}'), eq = COALESCE(eq, '{}') "
      "WHERE source IS NULL OR surround IS NULL OR volume IS NULL OR eq IS NULL");
  if (!dev) return Errorf("repairing device stats: {}", dev.Err());
  return {};
}

Error InitAggregate(Repo& repo, const std::function<std::string()>& new_id) {
  if (Error err = repo.RepairNullColumns()) return err;
  auto found = repo.GetAggregate();
  if (found) return {};
  // Only a missing row leads to an insert. A row that exists but cannot be decoded gives its error
  // here, so no second aggregate row is created beside it.
  if (!Is(found.Err(), db::ResourceNotFound)) return found.Err();
  return repo.CreateAggregateEntry(new_id());
}

}  // namespace tavri::business::analytics
