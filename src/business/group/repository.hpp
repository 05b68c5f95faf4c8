#pragma once
// The group tables. The reads and writes the device subsystem needs; the
// group subsystem completes this repository.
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

class Repo {
 public:
  // `clock` stamps updated_at.
  explicit Repo(toolkit::database::Executor& db,
                const toolkit::Clock* clock = &toolkit::Clock::System())
      : db_(&db), clock_(clock) {}

  // The same repository bound to a transaction.
  Repo UnderTx(toolkit::database::Executor& tx) const { return Repo(tx, clock_); }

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
