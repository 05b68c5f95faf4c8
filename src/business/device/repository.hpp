#pragma once
// The device repository: every read and change of the "devices" table goes
// through here, and every change is announced to the front end and, where it
// matters to the console, mirrored into the console's device list.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "business/device/device.hpp"
#include "business/device/password.hpp"
#include "framework/console/device_list.hpp"
#include "framework/event/event_sink.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/database/executor.hpp"
#include "toolkit/error.hpp"

namespace tavri::business::device {

// A bytea value in a change map (the autolink record).
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// One value of a change map. nullptr writes NULL (refused for the JSON
// columns, which always hold their record).
using Value = std::variant<std::nullptr_t, std::string, bool, Time, device::Info,
                           device::ExtraInfo, Track, Bytes>;
// Column name -> new value, e.g. {{"state", kConnected}, {"ip", "10.0.0.2"}}.
// Only the columns of the table are accepted, each with a value of its type:
// texts and uuids take a string, "pending_restore" a bool, the times a Time,
// "info" / "extra_info" / "now_playing" their record, "autolink" Bytes. A
// "password" value is clear text (or an already sealed value) and is sealed.
using Changes = std::map<std::string, Value>;

inline const Error ErrUnknownColumn = Error::Sentinel("unknown device column");
inline const Error ErrColumnType = Error::Sentinel("wrong value type for device column");

struct RepoOptions {
  // Source of updated_at / created_at.
  const toolkit::Clock* clock = &toolkit::Clock::System();
};

class Repo {
 public:
  // `events`, `devlist` and `sealer` may be null. Without a sealer a
  // non-empty clear password is refused on write and stored passwords do not open.
  Repo(toolkit::database::Executor& db, framework::EventSink* events,
       framework::console::VelmoDevList* devlist,
       std::shared_ptr<const PasswordSealer> sealer, RepoOptions options = {});

  // Inserts the record ("creating device: %w"). Unless it waits for a restore:
  // "DEVICE_CREATED" and the console list entry.
  Error Create(const Device& d);
  Result<std::vector<Device>> FindAll();
  Result<std::vector<Device>> FindAllByState(const std::vector<State>& states);
  Result<std::vector<Device>> FindAllByGroupID(const std::string& group_id);
  // ErrNotFound when there is none.
  Result<Device> FindByMac(const std::string& mac);
  Result<Device> FindByID(const std::string& id);
  Result<bool> ExistsByID(const std::string& id);
  // Locks the device's row until the end of the transaction this repository
  // is bound to (SELECT .. FOR UPDATE); ErrNotFound when there is none.
  // Whatever sends a device its group membership holds this lock while it
  // reads and sends, so no device is sent an older membership after a newer.
  Error Lock(const std::string& id);
  Result<DeviceWithGroups> FindByIDWithGroups(const std::string& id);
  Result<std::vector<Device>> FindByIDs(const std::vector<std::string>& ids);
  // Changes the named columns ("updating device: %w"); an id without a row
  // gives an empty record and no announcement. Otherwise "DEVICE_CONNECTED"
  // when the map sets state CONNECTED, else "DEVICE_UPDATED", and the console
  // list entry is updated.
  Result<Device> Update(const std::string& id, const Changes& changes);
  // Writes every column from the record ("updating device: %w");
  // "DEVICE_UPDATED" when a row changed, no mirroring.
  Error UpdateByStruct(const Device& d);
  // Deletes by id; "DEVICE_DELETED" and the console list removal follow even
  // when no row matched.
  Error Delete(const Device& d);
  Error DeleteByMac(const std::string& mac);

  // The same repository inside a transaction: announcements wait for its commit.
  Repo UnderTx(toolkit::database::Executor& tx) const;

  // The clear SSH password of a record, for sending it to the device only;
  // nullopt means "use the factory login".
  std::optional<std::string> ClearPassword(const Device& d) const;

 private:
  void announce(const char* event, Json payload);

  toolkit::database::Executor* db_;
  framework::EventSink* events_;
  framework::console::VelmoDevList* devlist_;
  std::shared_ptr<const PasswordSealer> sealer_;
  RepoOptions opt_;
};

}  // namespace tavri::business::device
