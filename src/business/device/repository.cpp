/*
 * Keeps device records in the devices table and tells the event sink and the console device list
 * about changes. One column order, set by kColumns, runs through the select text, readRow and
 * rowParams, so a new column has to be added at the same position in all of them. Reads pass from
 * the SQL row through readRow into a Device; writes turn a whole record (rowParams) or a change
 * map (changeParam) into numbered, cast parameters, sealing a clear password on the way.
 * Notifications go through the executor's AfterCommit, and UnderTx gives a repository whose
 * statements and notifications run on a caller's transaction.
 */
#include "business/device/repository.hpp"

#include <array>
#include <ctime>
#include <exception>
#include <pqxx/result>
#include <pqxx/row>

#include "toolkit/database/errors.hpp"
#include "toolkit/database/params.hpp"

namespace tavri::business::device {

namespace db = toolkit::database;

namespace {

// How a column is written and which change-map values it takes.
enum class Kind { Text, Uuid, Bool, Time, Info, ExtraInfo, Track, Bytea };

// Ties a column's SQL name to the Kind that decides both its cast in placeholder and the value
// type changeParam accepts. The position in kColumns matters as well: index i is parameter $i+1 in
// the insert and save statements.
struct Column {
  std::string_view name;
  Kind kind;
};

// The table's columns in the order of kSelect below.
constexpr std::array<Column, 21> kColumns{{
    {"id", Kind::Uuid},
    {"name", Kind::Text},
    {"mac", Kind::Text},
    {"platform", Kind::Text},
    {"sys_id", Kind::Text},
    {"guid", Kind::Uuid},
    {"firmware", Kind::Text},
    {"ip", Kind::Text},
    {"state", Kind::Text},
    {"info", Kind::Info},
    {"extra_info", Kind::ExtraInfo},
    {"now_playing", Kind::Track},
    {"username", Kind::Text},
    {"password", Kind::Text},
    {"fingerprint", Kind::Text},
    {"autolink", Kind::Bytea},
    {"pending_restore", Kind::Bool},
    {"boot_time", Kind::Time},
    {"updated_at", Kind::Time},
    {"adopted_at", Kind::Time},
    {"created_at", Kind::Time},
}};

// Every column in a form the reader takes apart without guessing: uuids and
// JSON as text, bytea as hex, times as whole microseconds since the epoch.
#define TAVRI_DEVICE_SELECT(t)                                                                   \
  t "id::text, " t "name, " t "mac, " t "platform, " t "sys_id, " t "guid::text, " t             \
    "firmware, " t "ip, " t "state, " t "info::text, " t "extra_info::text, " t                  \
    "now_playing::text, " t "username, " t "password, " t "fingerprint, encode(" t               \
    "autolink, 'hex'), " t "pending_restore, "                                                   \
    "floor(extract(epoch FROM " t "boot_time) * 1000000)::bigint, "                              \
    "floor(extract(epoch FROM " t "updated_at) * 1000000)::bigint, "                             \
    "floor(extract(epoch FROM " t "adopted_at) * 1000000)::bigint, "                             \
    "floor(extract(epoch FROM " t "created_at) * 1000000)::bigint"

// The empty prefix leaves the column names bare, which works while one table is read. Joins pass
// "devices." instead so that the names stay unambiguous.
constexpr std::string_view kSelect = "SELECT " TAVRI_DEVICE_SELECT("") " FROM devices";
// Has the same column list as kSelect, so readRow can take a row returned by an UPDATE exactly as
// it takes a selected one.
constexpr std::string_view kReturning = " RETURNING " TAVRI_DEVICE_SELECT("");

// Maps a change-map key to its table entry, or to null when no column has exactly that name.
// Update relies on this to keep caller text out of the SQL.
const Column* findColumn(std::string_view name) {
  for (const Column& c : kColumns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Turns the whole microseconds of the select text into a clock time, with NULL becoming the zero
// time. timeParam is the reverse direction.
Time timeFromMicros(const pqxx::field& f) {
  if (f.is_null()) return kZeroTime;
  auto us = f.as<std::int64_t>();
  // The year-1 zero time of older installs, and anything the clock cannot
  // hold, reads as unset.
  using std::chrono::microseconds;
  constexpr auto kMin = std::chrono::duration_cast<microseconds>(Time::duration::min()).count();
  constexpr auto kMax = std::chrono::duration_cast<microseconds>(Time::duration::max()).count();
  // The bounds are the clock's own range expressed in microseconds, and they are excluded too.
  // With a nanosecond clock the limit is about 9.22e15 microseconds either side of 1970, while
  // year 1 lies near -6.2e16 and so reads as unset. Without the check the cast in the return below
  // could overflow.
  if (us <= kMin || us >= kMax) return kZeroTime;
  return Time(std::chrono::duration_cast<Time::duration>(microseconds(us)));
}

// UTC text with microseconds: exact, whatever the session's time zone.
db::Param timeParam(Time t) {
  // The zero time is stored as NULL, which timeFromMicros reads back as the zero time.
  if (IsZeroTime(t)) return std::nullopt;
  // Rounds down rather than toward zero, so times before 1970 lose their sub-microsecond part in
  // the same direction as later ones.
  auto us = std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::int64_t secs = us / 1000000, frac = us % 1000000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder, which
  // cannot be printed as a fraction. For -1 microsecond, secs is 0 and frac is -1; borrowing one
  // second gives secs -1 and frac 999999, that is 23:59:59.999999 on 1969-12-31.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // The fraction is padded to six digits because it follows the decimal point: 5 microseconds must
  // be written as .000005, not .5. The +00 suffix marks the text as UTC for the timestamptz cast.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// The view points into the query result's memory, so it must not outlive that result.
std::string_view fieldView(const pqxx::field& f) { return {f.c_str(), f.size()}; }

// NULL and an empty string both come out as an empty string, so a record cannot tell them apart.
std::string text(const pqxx::field& f) { return f.is_null() ? std::string() : f.as<std::string>(); }

// Reads two digits per byte, high half first: "4a" gives 4 << 4 | 10, which is 74. Only lower-case
// digits are accepted, the form PostgreSQL's encode(..., 'hex') produces. Empty input gives an
// empty string, not an error.
Result<std::string> hexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return Error::New("autolink: odd hex length");
  std::string out(hex.size() / 2, '\0');
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error::New("autolink: bad hex");
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Decodes one JSON column into `out`, which is left untouched on failure. NULL is an error here,
// which is why changeParam refuses to write NULL to these columns. nil_text serves as the whole
// message for NULL and as the prefix for malformed JSON; errors from `decode` pass through
// unchanged.
template <class T>
Error readJson(const pqxx::field& f, const char* nil_text, Result<T> (*decode)(const Json&), T& out) {
  if (f.is_null()) return Error::New(nil_text);
  auto parsed = wire::ParseJson(fieldView(f));
  if (!parsed) return Errorf("{}: invalid JSON", nil_text);
  auto v = decode(*parsed);
  if (!v) return v.Err();
  out = std::move(v).Value();
  return {};
}

// One row of kSelect (from column `at` on) into a record.
Result<Device> readRow(const pqxx::row& row, pqxx::row::size_type at = 0) {
  // The pqxx conversions throw when a field does not fit the requested type. Catching here keeps
  // the callers on plain Result errors.
  try {
    Device d;
    // The numbers below are positions in the select text, counted from `at`. They have to move
    // together with TAVRI_DEVICE_SELECT and kColumns.
    auto f = [&](int i) { return row[at + i]; };
    d.ID = text(f(0));
    d.Name = text(f(1));
    d.Mac = text(f(2));
    d.Platform = text(f(3));
    d.SysID = text(f(4));
    d.GUID = text(f(5));
    d.Firmware = text(f(6));
    d.IP = text(f(7));
    d.State = text(f(8));
    if (Error e = readJson<device::Info>(f(9), "info is nil", &InfoFromJson, d.Info)) return e;
    if (Error e = readJson<device::ExtraInfo>(f(10), "extra info is nil", &ExtraInfoFromJson, d.ExtraInfo)) {
      return e;
    }
    if (Error e = readJson<Track>(f(11), "now playing track is nil", &TrackFromJson, d.NowPlaying)) return e;
    d.Username = text(f(12));
    d.Password = text(f(13));
    d.Fingerprint = text(f(14));
    // NULL leaves Autolink unset, while zero stored bytes give a set but empty value. rowParams
    // keeps the same distinction when writing.
    if (!f(15).is_null()) {
      auto bytes = hexDecode(fieldView(f(15)));
      if (!bytes) return bytes.Err();
      d.Autolink = std::move(bytes).Value();
    }
    // NULL counts as false; the null test comes first because converting a NULL field to bool
    // would throw.
    d.PendingRestore = !f(16).is_null() && f(16).as<bool>();
    d.BootTime = timeFromMicros(f(17));
    d.UpdatedAt = timeFromMicros(f(18));
    d.AdoptedAt = timeFromMicros(f(19));
    d.CreatedAt = timeFromMicros(f(20));
    return d;
  } catch (const std::exception& e) {
    return db::FromException(e);
  }
}

// One unreadable row fails the whole list; the records read before it are dropped.
Result<std::vector<Device>> readRows(const pqxx::result& rows) {
  std::vector<Device> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto d = readRow(row);
    if (!d) return d.Err();
    out.push_back(std::move(d).Value());
  }
  return out;
}

// The parameter of one change-map value for column `c`.
Result<db::Param> changeParam(const Column& c, const Value& v, const PasswordSealer* sealer) {
  // Names the column in the error, so a caller changing several columns at once can see which
  // value had the wrong type.
  auto wrong = [&] { return Errorf("{}: {}", c.name, ErrColumnType); };
  if (std::holds_alternative<std::nullptr_t>(v)) {
    // The JSON columns always hold their record: readers fail on NULL.
    if (c.kind == Kind::Info || c.kind == Kind::ExtraInfo || c.kind == Kind::Track) return wrong();
    return db::Param(std::nullopt);
  }
  switch (c.kind) {
    case Kind::Text:
    case Kind::Uuid: {
      const auto* s = std::get_if<std::string>(&v);
      if (!s) return wrong();
      // An empty string cannot be cast to uuid in PostgreSQL, so it is stored as NULL, which reads
      // back as an empty string.
      if (c.kind == Kind::Uuid && s->empty()) return db::Param(std::nullopt);
      // The password is the one text column that is not written as given. With a sealer the value
      // goes through Seal; without one, only an empty or already sealed value is accepted, so
      // clear text is refused instead of stored.
      if (c.name == "password") {
        if (!sealer) {
          if (s->empty() || PasswordSealer::IsSealed(*s)) return db::Param(*s);
          return Errorf("password: {}", ErrNoPasswordKey);
        }
        auto sealed = sealer->Seal(*s);
        if (!sealed) return sealed.Err();
        return db::Param(std::move(sealed).Value());
      }
      return db::Param(*s);
    }
    case Kind::Bool:
      if (const auto* b = std::get_if<bool>(&v)) return db::ToParam(*b);
      return wrong();
    case Kind::Time:
      if (const auto* t = std::get_if<Time>(&v)) return timeParam(*t);
      return wrong();
    case Kind::Info:
      if (const auto* i = std::get_if<device::Info>(&v)) return db::Param(ToJson(*i).dump());
      return wrong();
    case Kind::ExtraInfo:
      if (const auto* i = std::get_if<device::ExtraInfo>(&v)) return db::Param(ToJson(*i).dump());
      return wrong();
    case Kind::Track:
      if (const auto* i = std::get_if<Track>(&v)) return db::Param(ToJson(*i).dump());
      return wrong();
    case Kind::Bytea:
      if (const auto* b = std::get_if<Bytes>(&v)) {
        return db::Bytea({reinterpret_cast<const std::uint8_t*>(b->data.data()), b->data.size()});
      }
      return wrong();
  }
  return wrong();
}

// The SQL text that turns parameter $n into the column's type.
std::string placeholder(const Column& c, std::size_t n) {
  switch (c.kind) {
    case Kind::Uuid:
      return fmt::format("${}::uuid", n);
    case Kind::Bool:
      return fmt::format("${}::boolean", n);
    case Kind::Time:
      return fmt::format("${}::timestamptz", n);
    case Kind::Info:
    case Kind::ExtraInfo:
    case Kind::Track:
      return fmt::format("${}::jsonb", n);
    case Kind::Bytea:
      return fmt::format("${}::bytea", n);
    case Kind::Text:
      break;
  }
  return fmt::format("${}", n);
}

// The change map as the console list bridge reads it. The password never
// leaves the repository; the autolink bytes mean nothing to the console.
Json bridgeUpdates(const Changes& changes) {
  Json j = Json::object();
  for (const auto& [key, v] : changes) {
    if (key == "password" || key == "autolink") continue;
    // Picks the JSON form by value type at compile time. The last branch takes the remaining
    // types, the device's JSON records, so a new type in Value needs a ToJson overload or a branch
    // of its own.
    std::visit(
        [&, &k = key](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            j[k] = nullptr;
          } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
            j[k] = x;
          } else if constexpr (std::is_same_v<T, Time>) {
            j[k] = FormatTime(x);
          } else if constexpr (std::is_same_v<T, Bytes>) {
            // not reached: skipped above
          } else {
            j[k] = ToJson(x);
          }
        },
        v);
  }
  return j;
}

}  // namespace

// Keeps plain pointers to the executor, event sink and device list, so all three must outlive the
// repository and the callbacks it queues. A null sink or list turns that kind of notification off,
// and a null clock is replaced by the system clock.
Repo::Repo(db::Executor& db, framework::EventSink* events, framework::console::VelmoDevList* devlist,
           std::shared_ptr<const PasswordSealer> sealer, RepoOptions options)
    : db_(&db), events_(events), devlist_(devlist), sealer_(std::move(sealer)), opt_(options) {
  if (!opt_.clock) opt_.clock = &toolkit::Clock::System();
}

// Returns a second repository that shares the sink, list, sealer and options but sends its
// statements and AfterCommit callbacks through `tx`. It must not be used after `tx` is gone.
Repo Repo::UnderTx(db::Executor& tx) const { return Repo(tx, events_, devlist_, sealer_, opt_); }

std::optional<std::string> Repo::ClearPassword(const Device& d) const {
  if (sealer_) return sealer_->Open(d.Password);
  // Without the key only legacy clear text can be used.
  if (d.Password.empty() || PasswordSealer::IsSealed(d.Password)) return std::nullopt;
  return d.Password;
}

void Repo::announce(const char* event, Json payload) {
  if (!events_) return;
  // Copies the sink pointer instead of capturing `this`, so the callback still works when a
  // short-lived repository from UnderTx is already destroyed. `event` is captured as a bare
  // pointer and must therefore point to text that lives on, such as a constant.
  auto* sink = events_;
  db_->AfterCommit([sink, event, payload = std::move(payload)] { sink->SendBinme(event, payload); });
}

namespace {

// The insert/save parameters of every column, in kColumns order.
Result<db::Params> rowParams(const Device& d, const PasswordSealer* sealer) {
  std::string password = d.Password;
  // An already sealed password is passed on as it is, so saving a record that was read from the
  // table does not seal it twice. An empty one stays empty and needs no key.
  if (!password.empty() && !PasswordSealer::IsSealed(password)) {
    if (!sealer) return Errorf("password: {}", ErrNoPasswordKey);
    auto sealed = sealer->Seal(password);
    if (!sealed) return sealed.Err();
    password = std::move(sealed).Value();
  }
  db::Params p;
  p.reserve(kColumns.size());
  // The id is passed on unchanged, unlike the guid below, which becomes NULL when empty. An empty
  // id fails the uuid cast, so callers have to set it beforehand.
  p.push_back(d.ID);
  p.push_back(d.Name);
  p.push_back(d.Mac);
  p.push_back(d.Platform);
  p.push_back(d.SysID);
  p.push_back(d.GUID.empty() ? db::Param() : db::Param(d.GUID));
  p.push_back(d.Firmware);
  p.push_back(d.IP);
  p.push_back(d.State);
  p.push_back(ToJson(d.Info).dump());
  p.push_back(ToJson(d.ExtraInfo).dump());
  p.push_back(ToJson(d.NowPlaying).dump());
  p.push_back(d.Username);
  p.push_back(std::move(password));
  p.push_back(d.Fingerprint);
  p.push_back(d.Autolink ? db::Bytea({reinterpret_cast<const std::uint8_t*>(d.Autolink->data()),
                                      d.Autolink->size()})
                         : db::Param());
  p.push_back(db::ToParam(d.PendingRestore));
  p.push_back(timeParam(d.BootTime));
  p.push_back(timeParam(d.UpdatedAt));
  p.push_back(timeParam(d.AdoptedAt));
  p.push_back(timeParam(d.CreatedAt));
  return p;
}

// Produces (id, name, ...) VALUES ($1::uuid, $2, ...), with names and placeholders built in one
// loop so they cannot drift apart.
std::string insertSql() {
  std::string cols, vals;
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    if (i) {
      cols += ", ";
      vals += ", ";
    }
    cols += kColumns[i].name;
    vals += placeholder(kColumns[i], i + 1);
  }
  return fmt::format("INSERT INTO devices ({}) VALUES ({})", cols, vals);
}

// Every column but the id, from parameter $2 on; $1 is the id.
std::string saveSql() {
  std::string sets;
  // Starting at 1 skips the id but keeps the insert's numbering: name is column 1 and takes $2.
  // That lets one rowParams list fit both statements.
  for (std::size_t i = 1; i < kColumns.size(); ++i) {
    if (i > 1) sets += ", ";
    sets += fmt::format("{} = {}", kColumns[i].name, placeholder(kColumns[i], i + 1));
  }
  return fmt::format("UPDATE devices SET {} WHERE id = $1::uuid", sets);
}

}  // namespace

Error Repo::Create(const Device& in) {
  Device d = in;
  auto now = opt_.clock->Now();
  // A creation time already in the record is kept, while the update time is set to now in either
  // case.
  if (IsZeroTime(d.CreatedAt)) d.CreatedAt = now;
  d.UpdatedAt = now;
  auto params = rowParams(d, sealer_.get());
  if (!params) return Errorf("creating device: {}", params.Err());
  // Built once, on the first call; the column table is constant, so the text cannot change
  // afterwards.
  static const std::string kSql = insertSql();
  auto res = db_->Create(kSql, *params);
  if (!res) return Errorf("creating device: {}", res.Err());
  // A row written by a restore waits for its device; it is announced when
  // the device is adopted again.
  if (d.PendingRestore) return {};
  // The stored password form, never the clear one, stays in the record.
  d.Password = (*params)[13].value_or("");
  announce(framework::events::kDeviceCreated, ToJson(d.ToAPI()));
  if (devlist_) {
    auto* list = devlist_;
    // ToVelmo runs now and the callback owns its result, so the list receives the record as it was
    // written.
    db_->AfterCommit([list, v = d.ToVelmo()] { list->Create(v); });
  }
  return {};
}

Result<std::vector<Device>> Repo::FindAll() {
  auto rows = db_->Find(kSelect);
  if (!rows) return rows.Err();
  return readRows(*rows);
}

// An empty list of states matches no row and gives an empty result, not all devices.
Result<std::vector<Device>> Repo::FindAllByState(const std::vector<State>& states) {
  static const std::string kSql = std::string(kSelect) + " WHERE state = ANY($1::text[])";
  auto rows = db_->Find(kSql, {db::TextArray(states)});
  if (!rows) return rows.Err();
  return readRows(*rows);
}

// The condition on group_id discards the rows a LEFT JOIN would add for devices without a group,
// so only members of the group remain.
Result<std::vector<Device>> Repo::FindAllByGroupID(const std::string& group_id) {
  static const std::string kSql =
      "SELECT " TAVRI_DEVICE_SELECT("devices.") " FROM devices"
      " LEFT JOIN group_devices ON group_devices.device_id = devices.id"
      " WHERE group_devices.group_id = $1::uuid";
  auto rows = db_->Find(kSql, {group_id});
  if (!rows) return rows.Err();
  return readRows(*rows);
}

// Ordering by id makes the choice repeatable if several rows share the MAC: the lowest id wins.
Result<Device> Repo::FindByMac(const std::string& mac) {
  static const std::string kSql = std::string(kSelect) + " WHERE mac = $1 ORDER BY id LIMIT 1";
  auto row = db_->First(kSql, {mac});
  // Turns the database layer's not-found error into this module's ErrNotFound, so callers can tell
  // a missing device from a failed query.
  if (!row) return row.Err().Is(db::ResourceNotFound) ? ErrNotFound : row.Err();
  return readRow(*row);
}

Result<Device> Repo::FindByID(const std::string& id) {
  static const std::string kSql = std::string(kSelect) + " WHERE id = $1::uuid LIMIT 1";
  auto row = db_->First(kSql, {id});
  if (!row) return row.Err().Is(db::ResourceNotFound) ? ErrNotFound : row.Err();
  return readRow(*row);
}

Result<bool> Repo::ExistsByID(const std::string& id) {
  auto row = db_->First("SELECT EXISTS(SELECT 1 FROM devices WHERE id = $1::uuid)", {id});
  if (!row) return row.Err();
  try {
    return (*row)[0].as<bool>();
  } catch (const std::exception& e) {
    return db::FromException(e);
  }
}

// FOR UPDATE holds the row until the surrounding transaction ends, so call this on a repository
// from UnderTx if the lock has to cover later statements.
Error Repo::Lock(const std::string& id) {
  auto row = db_->First("SELECT id FROM devices WHERE id = $1::uuid FOR UPDATE", {id});
  if (!row) return row.Err().Is(db::ResourceNotFound) ? ErrNotFound : row.Err();
  return {};
}

// Fetches the device and its group ids in one query. A device without groups still yields one
// joined row with a NULL group_id; the FILTER removes it, json_agg then gives NULL, and COALESCE
// turns that into an empty array.
Result<DeviceWithGroups> Repo::FindByIDWithGroups(const std::string& id) {
  static const std::string kSql =
      "SELECT " TAVRI_DEVICE_SELECT("devices.") ", "
      "COALESCE(json_agg(group_devices.group_id::text ORDER BY group_devices.group_id)"
      " FILTER (WHERE group_devices.group_id IS NOT NULL), '[]')::text"
      " FROM devices LEFT JOIN group_devices ON group_devices.device_id = devices.id"
      " WHERE devices.id = $1::uuid GROUP BY devices.id";
  auto row = db_->First(kSql, {id});
  if (!row) return row.Err().Is(db::ResourceNotFound) ? ErrNotFound : row.Err();
  auto d = readRow(*row);
  if (!d) return d.Err();
  DeviceWithGroups out;
  static_cast<Device&>(out) = std::move(d).Value();
  // The group array follows the device's columns, so its index equals the size of kColumns, 21 at
  // present, and moves by itself when a column is added.
  auto groups = wire::ParseJson(fieldView((*row)[static_cast<int>(kColumns.size())]));
  if (!groups || !groups->is_array()) return Error::New("reading device groups: invalid JSON");
  for (const auto& g : *groups) {
    if (g.is_string()) out.Groups.push_back(g.get<std::string>());
  }
  return out;
}

// Ids without a row are simply absent from the result. The order is the database's, not that of
// `ids`, so match the records by id.
Result<std::vector<Device>> Repo::FindByIDs(const std::vector<std::string>& ids) {
  static const std::string kSql = std::string(kSelect) + " WHERE id = ANY($1::uuid[])";
  auto rows = db_->Find(kSql, {db::TextArray(ids)});
  if (!rows) return rows.Err();
  return readRows(*rows);
}

// Writes only the named columns and returns the full row as stored. An empty change map and an id
// without a row both give a default-constructed Device without an error or an announcement, so
// callers must check for that before using the result.
Result<Device> Repo::Update(const std::string& id, const Changes& changes) {
  if (changes.empty()) return Device{};
  std::string sets;
  db::Params params;
  // The id takes $1, so the first change becomes $2. Because each value is pushed before its
  // placeholder is written, params.size() is already the right number.
  params.push_back(id);
  for (const auto& [key, value] : changes) {
    const Column* c = findColumn(key);
    if (!c) return Errorf("updating device: {}: {}", ErrUnknownColumn, key);
    auto p = changeParam(*c, value, sealer_.get());
    if (!p) return Errorf("updating device: {}", p.Err());
    params.push_back(std::move(p).Value());
    if (!sets.empty()) sets += ", ";
    // The name comes from the column table, never from the caller.
    sets += fmt::format("{} = {}", c->name, placeholder(*c, params.size()));
  }
  // A caller may set updated_at itself; adding it again would name the column twice, which
  // PostgreSQL rejects. The leading comma below is correct because at least one change has been
  // written by then.
  if (!changes.contains("updated_at")) {
    params.push_back(timeParam(opt_.clock->Now()));
    sets += fmt::format(", updated_at = {}", placeholder(*findColumn("updated_at"), params.size()));
  }
  std::string sql = fmt::format("UPDATE devices SET {} WHERE id = $1::uuid{}", sets, kReturning);
  auto rows = db_->Exec(sql, params);
  if (!rows) return Errorf("updating device: {}", rows.Err());
  if (rows->empty()) return Device{};
  auto d = readRow((*rows)[0]);
  if (!d) return Errorf("updating device: {}", d.Err());

  // The connected event depends on the value being written, not on the previous state, so writing
  // kConnected to a connected device announces it again.
  bool connected = false;
  if (auto it = changes.find("state"); it != changes.end()) {
    const auto* s = std::get_if<std::string>(&it->second);
    connected = s && *s == kConnected;
  }
  announce(connected ? framework::events::kDeviceConnected : framework::events::kDeviceUpdated,
           ToJson(d->ToAPI()));
  if (devlist_) {
    auto* list = devlist_;
    db_->AfterCommit([list, v = d->ToVelmo(), u = bridgeUpdates(changes)] { list->Update(v, u); });
  }
  return d;
}

// Overwrites every column except the id with the record's values, including fields the caller did
// not touch. A record read earlier can therefore undo a newer Update of other columns; use Update
// for single fields.
Error Repo::UpdateByStruct(const Device& in) {
  Device d = in;
  d.UpdatedAt = opt_.clock->Now();
  auto params = rowParams(d, sealer_.get());
  if (!params) return Errorf("updating device: {}", params.Err());
  static const std::string kSql = saveSql();
  auto res = db_->Update(kSql, *params);
  if (!res) return Errorf("updating device: {}", res.Err());
  // No row had this id: this is not an error, but nothing is announced either.
  if (*res == 0) return {};
  announce(framework::events::kDeviceUpdated, ToJson(d.ToAPI()));
  return {};
}

// The event carries the id while the device list is told the MAC, so `d` needs both filled in even
// though the SQL uses only the id.
Error Repo::Delete(const Device& d) {
  auto res = db_->Delete("DELETE FROM devices WHERE id = $1::uuid", {d.ID});
  if (!res) return res.Err();
  Json payload = Json::object();
  payload["id"] = d.ID;
  announce(framework::events::kDeviceDeleted, std::move(payload));
  if (devlist_) {
    auto* list = devlist_;
    db_->AfterCommit([list, mac = d.Mac] { list->Delete(mac); });
  }
  return {};
}

// Removes every row with this MAC and, unlike Delete, sends neither an event nor a device list
// update.
Error Repo::DeleteByMac(const std::string& mac) {
  auto res = db_->Delete("DELETE FROM devices WHERE mac = $1", {mac});
  if (!res) return res.Err();
  return {};
}

}  // namespace tavri::business::device
