#pragma once
// The group tables: groups, their members (group_devices) and their
// multicast reservations (group_multicasts). Bound to a transaction inside a
// change (UnderTx).
#include <optional>
#include <string>
#include <vector>

#include "business/device/actions.hpp"
#include "business/device/repository.hpp"
#include "business/group/group.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/database/executor.hpp"
#include "toolkit/error.hpp"

namespace tavri::business::group {

inline const Error ErrNotFound = Error::Sentinel("group entry not found");
// Every refusal of what a caller asked for reads "bad request: ..." and
// wraps this one.
inline const Error ErrRequestErr = Error::Sentinel("bad request");
inline const Error ErrInvalidType = Error::Wrapped("bad request: invalid type", ErrRequestErr);
inline const Error ErrForeignKeyViolation =
    Error::Wrapped("bad request: foreign key violation", ErrRequestErr);
inline const Error ErrUniqueConstraintViolation =
    Error::Wrapped("bad request: unique constraint violation", ErrRequestErr);
// The multicast address and port drawn for a new group were reserved by
// another group in the meantime; a unique-constraint violation the creator
// answers by drawing again.
inline const Error ErrMulticastTaken =
    Error::Wrapped(ErrUniqueConstraintViolation.Text(), ErrUniqueConstraintViolation);

// What Update changes; unset members stay as they are. `settings` members
// are merged into the stored settings (the other keys are kept).
struct Changes {
  std::optional<std::string> name;
  std::optional<group::Metadata> metadata;
  Json settings = Json::object();
  bool Empty() const { return !name && !metadata && settings.empty(); }
};

class Repo {
 public:
  // `clock` stamps updated_at.
  explicit Repo(toolkit::database::Executor& db,
                const toolkit::Clock* clock = &toolkit::Clock::System())
      : db_(&db), clock_(clock) {}

  // The same repository bound to a transaction.
  Repo UnderTx(toolkit::database::Executor& tx) const { return Repo(tx, clock_); }

  // Inserts the group row and then its multicast reservation (the address
  // and port of its metadata). A unique violation of the row is "%w: %s" over
  // ErrUniqueConstraintViolation with the constraint; a reservation held by
  // another group is ErrMulticastTaken ("%w: %s[%s]": constraint, group id)
  // and leaves no row behind.
  Result<Group> Create(const Group& g);
  // Inserts one membership row per added id, then deletes one per removed
  // id, stopping at the first failure (mapped by SQL state: invalid uuid,
  // unknown device, existing member).
  Error UpdateGroupDeviceRels(const std::string& group_id, const std::vector<std::string>& add,
                              const std::vector<std::string>& del);
  // Applies non-empty changes ("updating device: %w"), then reloads the group.
  Result<GroupWithDevices> Update(const std::string& group_id, const Changes& changes);
  // Deletes the group row; its memberships and reservation go with it.
  Error Delete(const std::string& group_id);
  // Deletes every group whose id is in `ids` or whose name is in `names`
  // ("clearing groups: %w").
  Error DeleteBatchByNameAndID(const std::vector<std::string>& ids,
                               const std::vector<std::string>& names);

  Result<std::vector<GroupWithDevices>> FindAll();
  // ErrNotFound when there is none.
  Result<GroupWithDevices> FindByID(const std::string& id);
  Result<GroupWithDevices> FindByName(const std::string& name);
  // Locks the group's row (FOR UPDATE) and reads the group under the lock;
  // ErrNotFound when there is none. Call it inside a transaction.
  Result<GroupWithDevices> LockByID(const std::string& id);
  Result<std::vector<GroupDevice>> FindAllGroupDevices();
  Result<bool> IsMulticastIPAvailable(const std::string& ip, std::int64_t port);

  // The metadata of every group that contains the device, by group id.
  Result<std::vector<Metadata>> GetGroupMetadataByDeviceID(const std::string& device_id);

  // Locks (FOR UPDATE) the rows of every group that contains the device, in
  // id order, and returns their metadata as read under the lock. Call it
  // inside a transaction.
  Result<std::vector<Metadata>> LockGroupsOfDevice(const std::string& device_id);

  // Stores a group's metadata ("updating device: %w"); ErrNotFound when no
  // row has that id.
  Error UpdateMetadata(const std::string& group_id, const Metadata& metadata);

 private:
  Result<std::vector<GroupWithDevices>> find(const std::string& where,
                                             const toolkit::database::Params& params);

  toolkit::database::Executor* db_;
  const toolkit::Clock* clock_;
};

// Inside the transaction `tx`: locks the device's row and returns the
// metadata of its groups as read under that lock (what SendMembership
// sends). For callers that compare before they send.
Result<std::vector<Metadata>> LockedMembership(toolkit::database::Executor& tx,
                                               const std::string& device_id);

// Tells a device its group membership. Inside the transaction `tx`: locks
// the device's row, reads the metadata of its groups under that lock, and
// sends them with Grouper through `service`. Locks are taken in one order
// everywhere (group rows, then devices, each by id); the caller holds any
// group rows it needs before it calls this.
Error SendMembership(toolkit::database::Executor& tx, const std::string& device_id,
                     device::MQTTService& service);

}  // namespace tavri::business::group
