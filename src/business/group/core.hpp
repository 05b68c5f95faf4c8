#pragma once
// The group core: creating, changing and deleting groups of devices, each
// change in one transaction with the member devices told their membership
// ("set_groups") inside it, and the group actions (volume, source, playback)
// sent to every member. Successful changes are announced to the front end
// after the commit ("GROUP_CREATED", "GROUP_UPDATED", "GROUP_DELETED").
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "business/device/actions.hpp"
#include "business/device/device.hpp"
#include "business/device/repository.hpp"
#include "business/group/group.hpp"
#include "business/group/repository.hpp"
#include "framework/event/event_sink.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/database/db.hpp"
#include "toolkit/database/tx.hpp"
#include "toolkit/error.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::business::devicestate {
class Manager;
}

namespace tavri::business::group {

inline const Error ErrInvalidGroupAction = Error::Sentinel("invalid group action");
inline const Error ErrInvalidGroupActionReq =
    Error::Sentinel("group action body failed validation");

// How the core reaches a device: the device's action service as its state
// allows (built per call, not kept).
class MachineProvider {
 public:
  virtual ~MachineProvider() = default;
  virtual Result<std::unique_ptr<device::MQTTService>> ActionService(const device::Device& d) = 0;
};

// The provider over the adoption state machines.
class StateMachines final : public MachineProvider {
 public:
  explicit StateMachines(devicestate::Manager& manager) : manager_(&manager) {}
  Result<std::unique_ptr<device::MQTTService>> ActionService(const device::Device& d) override;

 private:
  devicestate::Manager* manager_;
};

// A value drawn from [0, n).
using RandomSource = std::function<std::uint32_t(std::uint32_t n)>;

struct CoreDeps {
  std::shared_ptr<toolkit::Logger> log;    // topic logger "groups"
  toolkit::database::DB* db = nullptr;     // required
  device::Repo* devices = nullptr;         // required
  MachineProvider* machines = nullptr;     // required
  framework::EventSink* events = nullptr;  // null: nothing announced
};

struct CoreOptions {
  // The multicast draws; null: a generator seeded with the time.
  RandomSource random;
  const toolkit::Clock* clock = &toolkit::Clock::System();
};

class Core {
 public:
  Core(CoreDeps deps, CoreOptions options = {});

  // The new group's id.
  Result<std::string> Create(const NewGroup& g);
  // `g` is the group as loaded before; the update re-reads it under its lock.
  Result<GroupWithDevices> Update(const GroupWithDevices& g, const UpdateGroup& u);
  // Sends the action named (any case) with its JSON body to every member;
  // no transaction, no group event.
  Error Action(std::string_view body, const std::string& group_id, const std::string& action);
  Error Delete(const std::string& group_id);
  Error DeleteBatchByNameAndID(const std::vector<std::string>& ids,
                               const std::vector<std::string>& names);

  Result<std::vector<GroupWithDevices>> Query();
  Result<GroupWithDevices> QueryByID(const std::string& id);
  Result<std::vector<GroupDevice>> QueryRelationships();

 private:
  // A free multicast address (dotted text) and the port, as `repo` sees it.
  Result<std::pair<std::string, std::int64_t>> genIPPort(Repo& repo);
  std::uint32_t draw(std::uint32_t n);
  // Runs `unit` in a transaction; after a rollback the devices in `messaged`
  // are sent their committed membership again.
  Error change(const std::function<Error(toolkit::database::Tx&, Repo&, device::Repo&,
                                         std::vector<device::Device>& messaged)>& unit);
  void resendCommitted(const std::vector<device::Device>& messaged);
  // Locks each device row in id order (group rows are locked before).
  Error lockDevices(device::Repo& devices, std::vector<std::string> ids);
  // Tells `d` its membership as read under its lock; appends it to `messaged`.
  Error sendMembership(toolkit::database::Tx& tx, const device::Device& d,
                       std::vector<device::Device>& messaged);
  void announce(toolkit::database::Executor& tx, const char* event, wire::Json payload);

  CoreDeps deps_;
  CoreOptions opt_;
  Repo repo_;
  std::mutex random_mu_;
  std::mt19937_64 random_;
};

}  // namespace tavri::business::group
