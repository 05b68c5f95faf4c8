/*
 * Runs the SQL for groups, their members and their multicast reservations, and turns rows into
 * group records. The finders for whole groups share one select and one row reader, so a group
 * looks the same however it was found. A single unreadable settings or metadata column fails the
 * entire read instead of being skipped. Expected SQL failures are mapped by their state code to
 * the request errors callers test for. The two free functions at the end lock a device before
 * reading its groups, so that what is sent to it matches what was read under the lock. The row
 * locks only help when the executor is a transaction, since they end with it.
 */
#include "business/group/repository.hpp"

#include <fmt/format.h>

#include <pqxx/result>
#include <pqxx/row>

#include "toolkit/database/errors.hpp"
#include "toolkit/json.hpp"
#include "toolkit/log/logger.hpp"
#include "wire/json_limits.hpp"

namespace tavri::business::group {

namespace db = toolkit::database;

namespace {

// Rows of (group id, metadata as text). A group whose metadata is NULL or
// not a membership description is an error: sending a device a list with
// that group left out would take it out of the group.
Result<std::vector<Metadata>> readMetadata(const pqxx::result& rows) {
  std::vector<Metadata> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // The id comes from the row itself, so errors can name the group even when its metadata cannot
    // be parsed.
    const std::string id = row[0].as<std::string>();
    if (row[1].is_null()) return Errorf("reading metadata of group[{}]: null value", id);
    auto json = wire::ParseJson(row[1].as<std::string>());
    if (!json) return Errorf("reading metadata of group[{}]: invalid JSON", id);
    auto m = MetadataFromJson(*json);
    if (!m) return Errorf("reading metadata of group[{}]: {}", id, m.Err());
    out.push_back(std::move(m).Value());
  }
  return out;
}

constexpr char kZeroID[] = "00000000-0000-0000-0000-000000000000";

// Times travel as microseconds since the epoch; the columns hold UTC.
std::string micros(Time t) {
  // Returned as text because it is bound as a statement parameter; anything finer than a
  // microsecond is cut off. A time 1.5 s after the epoch gives "1500000", which the SQL divides by
  // 1000000.0 to get 1.5 seconds again.
  return std::to_string(
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

std::optional<Time> timeOf(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return Time(
      std::chrono::duration_cast<Time::duration>(std::chrono::microseconds(f.as<std::int64_t>())));
}

// A JSON column read as text: NULL or text that is no JSON is an error.
Result<Json> jsonColumn(const pqxx::field& f, std::string_view what, const std::string& id) {
  // `what` is used only in the error text, to say which column was unreadable.
  if (f.is_null()) return Errorf("reading {} of group[{}]: null value", what, id);
  auto json = wire::ParseJson(f.as<std::string>());
  if (!json) return Errorf("reading {} of group[{}]: invalid JSON", what, id);
  return std::move(*json);
}

// Columns of the group query: id, name, settings, metadata, updated_at and
// created_at (microseconds), member ids (a JSON list, NULL for none).
constexpr char kGroupSelect[] =
    "SELECT g.id::text, g.name, g.settings::text, g.metadata::text,"
    " (extract(epoch FROM g.updated_at) * 1000000)::bigint,"
    " (extract(epoch FROM g.created_at) * 1000000)::bigint,"
    " (json_agg(gd.device_id::text ORDER BY gd.device_id)"
    "   FILTER (WHERE gd.device_id IS NOT NULL))::text"
    " FROM groups g LEFT JOIN group_devices gd ON gd.group_id = g.id";

// Columns are read by position, so the indexes here and the column order of kGroupSelect must
// change together.
Result<GroupWithDevices> readGroup(const pqxx::row& row) {
  GroupWithDevices g;
  g.ID = row[0].as<std::string>();
  // A NULL name is tolerated and read as empty, whereas NULL settings or metadata are errors.
  g.Name = row[1].is_null() ? "" : row[1].as<std::string>();
  auto settings = jsonColumn(row[2], "settings", g.ID);
  if (!settings) return settings.Err();
  auto s = SettingsFromJson(*settings);
  if (!s) return Errorf("reading settings of group[{}]: {}", g.ID, s.Err());
  g.Settings = std::move(*s);
  auto metadata = jsonColumn(row[3], "metadata", g.ID);
  if (!metadata) return metadata.Err();
  auto m = MetadataFromJson(*metadata);
  if (!m) return Errorf("reading metadata of group[{}]: {}", g.ID, m.Err());
  g.Metadata = std::move(*m);
  g.UpdatedAt = timeOf(row[4]);
  g.CreatedAt = timeOf(row[5]);
  // The left join gives a memberless group one row with a NULL device id; the FILTER drops it and
  // json_agg then returns NULL. Devices stays unset in that case, which the API shows as null.
  if (!row[6].is_null()) {
    auto ids = wire::ParseJson(row[6].as<std::string>());
    if (!ids || !ids->is_array()) return Errorf("reading members of group[{}]: invalid list", g.ID);
    std::vector<std::string> devices;
    // get<std::string> throws on other JSON types; the query casts each id to text, so the
    // elements are strings.
    for (const auto& id : *ids) devices.push_back(id.get<std::string>());
    g.Devices = std::move(devices);
  }
  return g;
}

// The error of one membership insert or delete, by SQL state.
Error relError(const Error& err, const std::string& device_id) {
  // The codes are PostgreSQL's: 22P02 is text that a cast such as $1::uuid cannot parse, 23503 a
  // foreign key violation, 23505 a unique violation. Other failures are wrapped without
  // ErrRequestErr, so callers can tell a bad request from a database fault.
  const std::string state = db::SqlState(err);
  if (state == "22P02") return Errorf("{}: [{}] must be uuid", ErrInvalidType, device_id);
  if (state == "23503")
    return Errorf("{}: device [{}] not found", ErrForeignKeyViolation, device_id);
  if (state == "23505") {
    return Errorf("{}: {}[{}]", ErrUniqueConstraintViolation, db::ConstraintName(err), device_id);
  }
  return Errorf("creating rel table: {}", err);
}

}  // namespace

Result<Group> Repo::Create(const Group& g) {
  // The clock is read once, so a group that arrives without either time gets the same value for
  // both. Times already set by the caller are kept.
  const Time now = clock_->Now();
  Group stored = g;
  if (!stored.CreatedAt) stored.CreatedAt = now;
  if (!stored.UpdatedAt) stored.UpdatedAt = now;
  auto inserted = db_->Create(
      "INSERT INTO groups (id, name, settings, metadata, updated_at, created_at)"
      " VALUES ($1::uuid, $2, $3::jsonb, $4::jsonb,"
      " to_timestamp($5::bigint / 1000000.0) AT TIME ZONE 'UTC',"
      " to_timestamp($6::bigint / 1000000.0) AT TIME ZONE 'UTC')",
      {stored.ID, stored.Name, toolkit::json::Dump(ToJson(stored.Settings)),
       toolkit::json::Dump(ToJson(stored.Metadata)), micros(*stored.UpdatedAt),
       micros(*stored.CreatedAt)});
  // Within a transaction a failed statement leaves PostgreSQL refusing further ones until
  // rollback, so after either of these errors the caller cannot simply try again in the same
  // transaction.
  if (!inserted) {
    if (db::SqlState(inserted.Err()) == "23505") {
      return Errorf("{}: {}", ErrUniqueConstraintViolation, db::ConstraintName(inserted.Err()));
    }
    return Errorf("creating group entry: {}", inserted.Err());
  }

  // A reservation already held is not a statement error, so the transaction
  // stays usable for another draw.
  auto reserved = db_->Create(
      "INSERT INTO group_multicasts (ip, port, group_id) VALUES ($1::inet, $2, $3::uuid)"
      " ON CONFLICT (ip, port) DO NOTHING",
      {stored.Metadata.MulticastIP, std::to_string(stored.Metadata.MulticastPort), stored.ID});
  if (!reserved) {
    // ON CONFLICT covers only the (ip, port) pair; a violation of another unique constraint on the
    // table still arrives as 23505.
    if (db::SqlState(reserved.Err()) == "23505") {
      return Errorf("{}: {}[{}]", ErrUniqueConstraintViolation, db::ConstraintName(reserved.Err()),
                    stored.ID);
    }
    return Errorf("creating rel table: {}", reserved.Err());
  }
  // Zero inserted rows means the address and port are already reserved. The group row inserted
  // above is removed again, so the caller can draw another address and call Create once more with
  // the same id.
  if (*reserved == 0) {
    if (Error err = Delete(stored.ID)) return Errorf("creating rel table: {}", err);
    return Errorf("{}: group_multicasts_pkey[{}]", ErrMulticastTaken, stored.ID);
  }
  return stored;
}

// Additions run before removals, so an id that is in both lists and was not yet a member ends up
// outside the group. Rows written before a failure are undone only by rolling back the surrounding
// transaction.
Error Repo::UpdateGroupDeviceRels(const std::string& group_id, const std::vector<std::string>& add,
                                  const std::vector<std::string>& del) {
  for (const auto& id : add) {
    auto r =
        db_->Create("INSERT INTO group_devices (device_id, group_id) VALUES ($1::uuid, $2::uuid)",
                    {id, group_id});
    if (!r) return relError(r.Err(), id);
  }
  for (const auto& id : del) {
    auto r =
        db_->Delete("DELETE FROM group_devices WHERE device_id = $1::uuid AND group_id = $2::uuid",
                    {id, group_id});
    // Removing a device that is not a member deletes no row and is not an error.
    if (!r) return relError(r.Err(), id);
  }
  return {};
}

Result<GroupWithDevices> Repo::Update(const std::string& group_id, const Changes& changes) {
  // Without changes no statement runs, so updated_at keeps its value and the call is a plain read.
  if (!changes.Empty()) {
    // Unset name and metadata are bound as NULL, and COALESCE then keeps the stored column.
    // Metadata is replaced whole, but settings are merged with ||, key by key at the top level:
    // stored {"volume":50,"source":"streaming"} with {"volume":30} becomes
    // {"volume":30,"source":"streaming"}. Settings that are not an object are sent as {} and leave
    // the column alone.
    auto n = db_->Update(
        "UPDATE groups SET name = COALESCE($2, name),"
        " metadata = COALESCE($3::jsonb, metadata),"
        " settings = CASE WHEN $4::jsonb = '{}'::jsonb THEN settings"
        "   ELSE COALESCE(settings, '{}'::jsonb) || $4::jsonb END,"
        " updated_at = to_timestamp($5::bigint / 1000000.0) AT TIME ZONE 'UTC'"
        " WHERE id = $1::uuid",
        {group_id, changes.name,
         changes.metadata ? db::Param(toolkit::json::Dump(ToJson(*changes.metadata)))
                          : db::Param(std::nullopt),
         toolkit::json::Dump(changes.settings.is_object() ? changes.settings : Json::object()),
         micros(clock_->Now())});
    if (!n) return Errorf("updating device: {}", n.Err());
  }
  // The row count above is not checked; an unknown id updates nothing and surfaces here as
  // ErrNotFound.
  return FindByID(group_id);
}

// Deleting an id that does not exist succeeds, as the row count is ignored; only a failed
// statement, for example an id that is no UUID, returns an error.
Error Repo::Delete(const std::string& group_id) {
  auto n = db_->Delete("DELETE FROM groups WHERE id = $1::uuid", {group_id});
  if (!n) return n.Err();
  return {};
}

// A group goes when either list matches, and an empty list matches nothing. PostgreSQL prints
// UUIDs in lower case, so with this text comparison an id written in upper case does not match,
// unlike in the methods that cast to uuid.
Error Repo::DeleteBatchByNameAndID(const std::vector<std::string>& ids,
                                   const std::vector<std::string>& names) {
  // Ids are compared as text, so an id that is no UUID matches nothing
  // instead of failing the whole batch.
  auto n =
      db_->Delete("DELETE FROM groups WHERE id::text = ANY($1::text[]) OR name = ANY($2::text[])",
                  {db::TextArray(ids), db::TextArray(names)});
  if (!n) return Errorf("clearing groups: {}", n.Err());
  return {};
}

// `where` is pasted into the statement, so pass only fixed SQL text and bind values through
// `params`. Grouping by g.id alone is accepted because the other group columns depend on the
// primary key. Results are ordered by creation time, with the id settling ties.
Result<std::vector<GroupWithDevices>> Repo::find(const std::string& where,
                                                 const db::Params& params) {
  auto rows = db_->Find(
      std::string(kGroupSelect) + where + " GROUP BY g.id ORDER BY g.created_at, g.id", params);
  if (!rows) return rows.Err();
  std::vector<GroupWithDevices> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto g = readGroup(row);
    // One unreadable group fails the whole query, so FindAll returns either a complete list or an
    // error.
    if (!g) return g.Err();
    out.push_back(std::move(*g));
  }
  return out;
}

Result<std::vector<GroupWithDevices>> Repo::FindAll() {
  return find("", {});
}

// An id that is no UUID fails in the cast and comes back as a database error, not as ErrNotFound.
Result<GroupWithDevices> Repo::FindByID(const std::string& id) {
  auto found = find(" WHERE g.id = $1::uuid", {id});
  if (!found) return found.Err();
  if (found->empty() || found->front().ID == kZeroID) return ErrNotFound;
  return std::move(found->front());
}

// Compares the exact name. Should several groups share it, the earliest created is returned,
// because of the order set in find.
Result<GroupWithDevices> Repo::FindByName(const std::string& name) {
  auto found = find(" WHERE g.name = $1", {name});
  if (!found) return found.Err();
  if (found->empty() || found->front().ID == kZeroID) return ErrNotFound;
  return std::move(found->front());
}

// Two statements are needed: PostgreSQL does not allow FOR UPDATE together with the GROUP BY that
// find uses. The bare row is locked first and the full group is read afterwards, so the values
// returned cannot be changed by another transaction updating that row before this one ends.
Result<GroupWithDevices> Repo::LockByID(const std::string& id) {
  auto locked = db_->Find("SELECT id FROM groups WHERE id = $1::uuid FOR UPDATE", {id});
  if (!locked) return locked.Err();
  if (locked->empty()) return ErrNotFound;
  return FindByID(id);
}

// The inner join leaves out membership rows that have no group row.
Result<std::vector<GroupDevice>> Repo::FindAllGroupDevices() {
  auto rows = db_->Find(
      "SELECT gd.device_id::text, gd.group_id::text FROM group_devices gd"
      " JOIN groups g ON g.id = gd.group_id ORDER BY gd.group_id, gd.device_id");
  if (!rows) return rows.Err();
  std::vector<GroupDevice> out;
  for (const auto& row : *rows) out.push_back({row[0].as<std::string>(), row[1].as<std::string>()});
  return out;
}

// Only a hint: another transaction may reserve the pair right after this query, and its
// uncommitted reservation is not visible here. The insert in Create is what decides, answering
// ErrMulticastTaken to the loser.
Result<bool> Repo::IsMulticastIPAvailable(const std::string& ip, std::int64_t port) {
  auto rows = db_->Find("SELECT 1 FROM group_multicasts WHERE ip = $1::inet AND port = $2 LIMIT 1",
                        {ip, std::to_string(port)});
  if (!rows) return rows.Err();
  return rows->empty();
}

// Takes no locks. A device in no group gives an empty list, not an error.
Result<std::vector<Metadata>> Repo::GetGroupMetadataByDeviceID(const std::string& device_id) {
  auto rows = db_->Find(
      "SELECT groups.id::text, groups.metadata::text FROM groups"
      " JOIN group_devices ON group_devices.group_id = groups.id"
      " WHERE group_devices.device_id = $1::uuid ORDER BY groups.id",
      {device_id});
  if (!rows) return rows.Err();
  return readMetadata(*rows);
}

// Membership is tested in a subquery instead of a join so that FOR UPDATE locks only rows of
// groups, not those of group_devices.
Result<std::vector<Metadata>> Repo::LockGroupsOfDevice(const std::string& device_id) {
  // Rows are locked in the order of the sort, so two callers never wait on
  // each other's group rows crosswise.
  auto rows = db_->Find(
      "SELECT groups.id::text, groups.metadata::text FROM groups"
      " WHERE groups.id IN (SELECT group_id FROM group_devices WHERE device_id = $1::uuid)"
      " ORDER BY groups.id FOR UPDATE",
      {device_id});
  if (!rows) return rows.Err();
  return readMetadata(*rows);
}

Error Repo::UpdateMetadata(const std::string& group_id, const Metadata& metadata) {
  auto n = db_->Update(
      "UPDATE groups SET metadata = $2::jsonb, updated_at = $3::timestamptz WHERE id = $1::uuid",
      {group_id, toolkit::json::Dump(ToJson(metadata)), toolkit::FormatTime(clock_->Now())});
  if (!n) return Errorf("updating device: {}", n.Err());
  // The update does not reload the row, so the count is the only sign that the group is missing.
  if (*n == 0) return ErrNotFound;
  return {};
}

// The lock has to come before the read: a list read first could be outdated by the time the lock
// is granted, and a caller would then send the older membership last. The lock is held until `tx`
// ends.
Result<std::vector<Metadata>> LockedMembership(db::Executor& tx, const std::string& device_id) {
  if (Error err = device::Repo(tx, nullptr, nullptr, nullptr).Lock(device_id)) {
    return Errorf("locking device[{}]: {}", device_id, err);
  }
  auto groups = Repo(tx).GetGroupMetadataByDeviceID(device_id);
  if (!groups) return Errorf("loading groups of device[{}]: {}", device_id, groups.Err());
  return groups;
}

// The message goes out while the device lock is held, so two transactions telling the same device
// its groups take turns. An empty list is sent too, which is how a device learns that it has left
// its last group. The send cannot be rolled back: if `tx` fails later, the caller has to send the
// committed membership again.
Error SendMembership(db::Executor& tx, const std::string& device_id, device::MQTTService& service) {
  auto groups = LockedMembership(tx, device_id);
  if (!groups) return groups.Err();
  // The device's own error is returned as is, for the caller to name the device.
  return service.Grouper(ToSetGroups(*groups)).Err();
}

}  // namespace tavri::business::group
