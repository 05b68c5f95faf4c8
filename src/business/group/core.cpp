/*
 * Creates, updates, deletes and steers groups of devices that share one multicast address, keeping
 * the database and the devices' own view of their groups in step. Create, Update and Delete run
 * inside change(), which opens a transaction and hands out repositories bound to it. Within it
 * they lock the devices, write the rows, send messages through the action service and register the
 * event for after the commit. When such a unit fails after a device was messaged,
 * resendCommitted() sends that device its stored membership again. Action and the queries bypass
 * change() and work on the repositories directly.
 */
#include "business/group/core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <variant>

#include "business/device/core.hpp"
#include "business/devicestate/manager.hpp"
#include "toolkit/database/tx.hpp"
#include "toolkit/quote.hpp"
#include "toolkit/uuid.hpp"

namespace tavri::business::group {

namespace db = toolkit::database;

namespace {

// Ids of a request in canonical form; a text that is no UUID is refused
// before any statement runs.
Result<std::vector<std::string>> canonicalIDs(const std::vector<std::string>& raw) {
  // Stops at the first bad id, so the caller gets either the whole list or an error naming that
  // id. Order and duplicates are kept; lockDevices() removes repeats for itself.
  std::vector<std::string> out;
  out.reserve(raw.size());
  for (const auto& id : raw) {
    auto canonical = device::CanonicalUUID(id);
    if (!canonical) return Errorf("{}: [{}] must be uuid", ErrInvalidType, id);
    out.push_back(std::move(*canonical));
  }
  return out;
}

// The snapshot of a device kept in a group's metadata. The values are positional, so their order
// has to follow the declaration of GroupDevInfo. It carries no device id, which is why Update
// matches entries by Mac.
GroupDevInfo infoOf(const device::Device& d) {
  return {d.Platform, d.Mac, d.Name, d.IP};
}

// Gives the loops that message devices the same id order lockDevices() uses, so concurrent changes
// reach shared devices in one sequence.
void sortByID(std::vector<device::Device>& devices) {
  std::sort(devices.begin(), devices.end(),
            [](const device::Device& a, const device::Device& b) { return a.ID < b.ID; });
}

// The errors of several members as one: their texts on separate lines; the
// first stays comparable.
Error join(const std::vector<Error>& errs) {
  // No errors gives the empty Error, which callers read as success.
  if (errs.empty()) return {};
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += "\n";
    text += e.Text();
  }
  return Error::Wrapped(std::move(text), errs.front());
}

}  // namespace

// The machine is a local that ends with this call, so its service is moved out rather than
// referenced. The service reflects the state in the record passed in, not a fresh read of the
// device.
Result<std::unique_ptr<device::MQTTService>> StateMachines::ActionService(const device::Device& d) {
  auto machine = manager_->Machine(d);
  if (!machine) return machine.Err();
  return std::make_unique<device::MQTTService>(std::move(machine->ActionSvc()));
}

// Members are initialised in the order of their declaration, and repo_ and random_ read deps_ and
// opt_, so those two must stay declared first. The database and clock pointers are dereferenced
// here and must not be null.
Core::Core(CoreDeps deps, CoreOptions options)
    : deps_(std::move(deps)),
      opt_(std::move(options)),
      repo_(*deps_.db, opt_.clock),
      random_(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(opt_.clock->Now().time_since_epoch())
              .count())) {}

// Returns a number from 0 to n - 1; n must not be 0, as both the modulo and n - 1 would break. The
// modulo also keeps an injected source in range: 20 with n = 16 becomes 4. The mutex guards the
// engine's state, not the injected source.
std::uint32_t Core::draw(std::uint32_t n) {
  if (opt_.random) return opt_.random(n) % n;
  std::lock_guard lock(random_mu_);
  return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random_);
}

// Draws addresses until one is free or the lookup fails. This checks but does not reserve, so
// another group can still take the address before it is stored; Create handles that case.
Result<std::pair<std::string, std::int64_t>> Core::genIPPort(Repo& repo) {
  for (;;) {
    // 224 plus 0 to 15 covers the multicast range: draws of 15, 1, 2 and 3 give 239.1.2.3.
    const std::uint32_t a = 224 + draw(16);
    const std::uint32_t b = draw(256);
    const std::uint32_t c = draw(256);
    const std::uint32_t d = draw(256);
    // 224.0.0.0/24 is the local network control block (routers, IGMP), and
    // 233.89.188.1 is where devices are discovered: neither may carry audio.
    if (a == 224 && b == 0 && c == 0) continue;
    if (a == 233 && b == 89 && c == 188 && d == 1) continue;
    std::string ip = fmt::format("{}.{}.{}.{}", a, b, c, d);
    auto available = repo.IsMulticastIPAvailable(ip, kMulticastPort);
    if (!available) return Errorf("generating multicast IP: {}", available.Err());
    if (*available) return std::pair{std::move(ip), kMulticastPort};
  }
}

// Without an event sink this does nothing. The callback owns copies of the name and payload
// because it runs after the caller's locals may be gone, and waiting for the commit keeps clients
// from hearing of a change that was rolled back.
void Core::announce(db::Executor& tx, const char* event, wire::Json payload) {
  if (!deps_.events) return;
  framework::EventSink* events = deps_.events;
  std::string name = event;
  tx.AfterCommit(
      [events, name, payload = std::move(payload)] { events->SendBinme(name, payload); });
}

// Two transactions that share devices must take the locks in the same order, or each could wait
// for the other. Sorting and removing repeats gives that order: {b, a, b} locks a, then b.
Error Core::lockDevices(device::Repo& devices, std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const auto& id : ids) {
    // An unknown device is refused by the membership insert, with its own text.
    if (Error err = devices.Lock(id); err && !Is(err, device::ErrNotFound)) {
      return Errorf("locking device[{}]: {}", id, err);
    }
  }
  return {};
}

Error Core::sendMembership(db::Tx& tx, const device::Device& d,
                           std::vector<device::Device>& messaged) {
  auto svc = deps_.machines->ActionService(d);
  if (!svc) return Errorf("executing group action on {}: {}", d.String(), svc.Err());
  // Noted before the send, since a send that reports failure may still have reached the device. A
  // device whose service could not be made was sent nothing and is not listed.
  messaged.push_back(d);
  if (Error err = SendMembership(tx, d.ID, **svc)) {
    return Errorf("executing group action on {}: {}", d.String(), err);
  }
  return {};
}

Error Core::change(
    const std::function<Error(db::Tx&, Repo&, device::Repo&, std::vector<device::Device>&)>& unit) {
  // Lives outside the unit so that the list survives a failed Execute and can drive the resend.
  std::vector<device::Device> messaged;
  auto begun = deps_.db->Begin();
  if (!begun) return begun.Err();
  db::Tx tx(*begun, deps_.log);
  Repo repo = repo_.UnderTx(tx);
  device::Repo devices = deps_.devices->UnderTx(tx);
  Error err = tx.Execute([&]() -> Error { return unit(tx, repo, devices, messaged); });
  // The devices may already hold a membership that was never committed. The caller still gets the
  // original error; trouble while resending is only logged.
  if (err && !messaged.empty()) resendCommitted(messaged);
  return err;
}

// Uses a separate transaction per device, so one failure does not keep the others from being
// corrected. A device listed more than once is handled once.
void Core::resendCommitted(const std::vector<device::Device>& messaged) {
  std::set<std::string> done;
  for (const auto& d : messaged) {
    if (!done.insert(d.ID).second) continue;
    auto svc = deps_.machines->ActionService(d);
    Error err = svc.Err();
    if (!err) {
      auto begun = deps_.db->Begin();
      if (!begun) {
        err = begun.Err();
      } else {
        db::Tx tx(*begun, deps_.log);
        err = tx.Execute([&]() -> Error { return SendMembership(tx, d.ID, **svc); });
      }
    }
    if (err) {
      deps_.log->Error("resending committed membership to {}: {}", d.String(), Quote(err.Text()));
    } else {
      deps_.log->Info("resent committed membership to {}", d.String());
    }
  }
}

// A request without a device list creates an empty group. The id is made here, before the insert,
// because the metadata repeats it and the insert may be retried under the same id.
Result<std::string> Core::Create(const NewGroup& g) {
  auto ids = canonicalIDs(g.Devices.value_or(std::vector<std::string>{}));
  if (!ids) return ids.Err();
  const std::string id = toolkit::NewUUID();

  auto found = deps_.devices->FindByIDs(*ids);
  if (!found) return found.Err();
  std::vector<device::Device> targets = std::move(*found);
  sortByID(targets);

  auto addr = genIPPort(repo_);
  if (!addr) return addr.Err();

  Group row;
  row.ID = id;
  row.Name = g.Name;
  row.Settings = DefaultSettings();
  row.Metadata.GroupID = id;
  row.Metadata.Name = g.Name;
  row.Metadata.MulticastIP = addr->first;
  row.Metadata.MulticastPort = addr->second;
  row.Metadata.DeviceCount = static_cast<std::int64_t>(targets.size());
  for (const auto& d : targets) row.Metadata.DeviceInfo.push_back(infoOf(d));

  Error err = change([&](db::Tx& tx, Repo& repo, device::Repo& devices,
                         std::vector<device::Device>& messaged) -> Error {
    if (Error e = lockDevices(devices, *ids)) return e;
    for (;;) {
      auto stored = repo.Create(row);
      if (stored) break;
      if (!Is(stored.Err(), ErrMulticastTaken)) return stored.Err();
      // Another group reserved the address since it was drawn.
      deps_.log->Info("multicast address {} taken, drawing again", row.Metadata.MulticastIP);
      auto again = genIPPort(repo);
      if (!again) return again.Err();
      // Only the address changes, as genIPPort() returns the same port each time.
      row.Metadata.MulticastIP = again->first;
    }
    if (Error e = repo.UpdateGroupDeviceRels(id, *ids, {})) return e;

    const Settings settings = DefaultSettings();
    for (const auto& d : targets) {
      auto svc = deps_.machines->ActionService(d);
      if (!svc) return svc.Err();
      // Read through the transaction after the relations were written, so the list passed to
      // Grouper already contains the new group beside the device's others.
      auto groups = LockedMembership(tx, d.ID);
      if (!groups) return groups.Err();
      // Listed ahead of the first of three sends: if the source succeeds and the volume fails, the
      // device must still be in the resend.
      messaged.push_back(d);
      if (auto r = (*svc)->AudioSource(settings.Source); !r) {
        return Errorf("executing audio source action on {}: {}", d.String(), r.Err());
      }
      if (auto r = (*svc)->Volume(settings.Volume, true); !r) {
        return Errorf("executing volume action on {}: {}", d.String(), r.Err());
      }
      if (auto r = (*svc)->Grouper(ToSetGroups(*groups)); !r) {
        return Errorf("executing group action on {}: {}", d.String(), r.Err());
      }
    }
    auto created = repo.FindByID(id);
    if (!created) return created.Err();
    announce(tx, "GROUP_CREATED", ToJson(*created));
    return {};
  });
  if (err) return err;
  deps_.log->Info("group[{}] created with {} devices", id, targets.size());
  return id;
}

Result<GroupWithDevices> Core::Update(const GroupWithDevices& g, const UpdateGroup& u) {
  auto add = canonicalIDs(u.Devices.Add);
  if (!add) return add.Err();
  auto del = canonicalIDs(u.Devices.Delete);
  if (!del) return del.Err();
  // Both lists are in canonical form by now, so the same device written in two spellings is still
  // caught as a conflict.
  const std::set<std::string> deleting(del->begin(), del->end());
  for (const auto& id : *add) {
    if (deleting.count(id)) {
      return Errorf("{}: device [{}] both added and deleted", ErrRequestErr, id);
    }
  }
  // An empty name counts as absent and leaves the stored name alone.
  const std::optional<std::string> name =
      u.Name && !u.Name->empty() ? u.Name : std::optional<std::string>();

  GroupWithDevices updated;
  Error err = change([&](db::Tx& tx, Repo& repo, device::Repo& devices,
                         std::vector<device::Device>& messaged) -> Error {
    // Re-read under the row lock: the metadata written below builds on it.
    auto current = repo.LockByID(g.ID);
    if (!current) return current.Err();
    // Members that stay are locked too, because they are messaged below as well. With members {A,
    // B}, adding C and deleting B locks A, B and C. The group row comes before the devices, the
    // same order Delete uses.
    std::vector<std::string> touched = *add;
    touched.insert(touched.end(), del->begin(), del->end());
    if (current->Devices)
      touched.insert(touched.end(), current->Devices->begin(), current->Devices->end());
    if (Error e = lockDevices(devices, touched)) return e;

    if (Error e = repo.UpdateGroupDeviceRels(g.ID, *add, *del)) return e;

    auto added = devices.FindByIDs(*add);
    if (!added) return added.Err();
    auto removed = devices.FindByIDs(*del);
    if (!removed) return removed.Err();

    Metadata md = current->Metadata;
    if (name) md.Name = *name;
    std::set<std::string> removed_macs;
    for (const auto& d : *removed) removed_macs.insert(d.Mac);
    // Added devices come first, in request order, followed by the old entries whose Mac was not
    // removed: {A, B} plus C minus B becomes {C, A}. The count is then taken from the finished
    // list rather than adjusted.
    std::vector<GroupDevInfo> list;
    // Holds pointers into `added`, which must not be changed while the map is in use.
    std::map<std::string, const device::Device*> by_id;
    for (const auto& d : *added) by_id.emplace(d.ID, &d);
    for (const auto& id : *add) {
      if (auto it = by_id.find(id); it != by_id.end()) list.push_back(infoOf(*it->second));
    }
    for (const auto& info : md.DeviceInfo) {
      if (!removed_macs.count(info.Mac)) list.push_back(info);
    }
    md.DeviceInfo = std::move(list);
    md.DeviceCount = static_cast<std::int64_t>(md.DeviceInfo.size());

    Changes changes;
    changes.name = name;
    changes.metadata = md;
    auto result = repo.Update(g.ID, changes);
    if (!result) return result.Err();
    updated = std::move(*result);

    auto members = devices.FindAllByGroupID(g.ID);
    if (!members) return members.Err();
    // Removed devices are no longer among the members read above, yet they have to be told that
    // they left, so both sets are merged.
    std::map<std::string, device::Device> targets;  // by id: the order locks are taken in
    for (auto& m : *members) targets.emplace(m.ID, std::move(m));
    for (auto& r : *removed) targets.emplace(r.ID, std::move(r));
    for (const auto& [id, d] : targets) {
      if (Error e = sendMembership(tx, d, messaged)) return e;
    }
    announce(tx, "GROUP_UPDATED", ToJson(updated));
    return {};
  });
  if (err) return err;
  deps_.log->Info("group[{}] updated: {} added, {} removed", g.ID, add->size(), del->size());
  return updated;
}

// Sends to the members one after another outside any transaction, then stores the new setting. An
// unknown group is refused before the action is looked at, and a body that does not bind is
// refused before anything is sent.
Error Core::Action(std::string_view body, const std::string& group_id, const std::string& action) {
  auto g = repo_.FindByID(group_id);
  if (!g) return g.Err();
  auto members = deps_.devices->FindAllByGroupID(group_id);
  if (!members) return members.Err();
  sortByID(*members);

  using device::ActionKind;
  const auto kind = device::LookupActionKind(action);
  const bool supported = kind && (*kind == ActionKind::kVolume || *kind == ActionKind::kSource ||
                                  *kind == ActionKind::kPlayback);
  Changes changes;
  std::vector<Error> errs;
  if (!supported) {
    // Does not return at once: nothing is sent, the update below runs with empty changes, and this
    // error is returned at the end.
    errs.push_back(ErrInvalidGroupAction);
  } else {
    auto bound = device::BindActionBody(*kind, body);
    if (!bound) return Errorf("{}: {}", ErrInvalidGroupActionReq, bound.Err());
    for (const auto& m : *members) {
      auto svc = deps_.machines->ActionService(m);
      if (!svc) {
        // A source half applied is not stored: the group keeps its old one.
        if (*kind == ActionKind::kSource) return svc.Err();
        // For volume and playback one unreachable member does not hold back the rest; its error is
        // collected instead.
        errs.push_back(svc.Err());
        continue;
      }
      auto sent = device::SendAction(**svc, *kind, *bound);
      if (!sent) errs.push_back(Errorf("actionID[{}]: {}", "", sent.Err()));
    }
    // Playback has no stored setting, so its changes stay empty.
    if (*kind == ActionKind::kVolume) {
      changes.settings["volume"] = *std::get<device::VolumeBody>(*bound).volume;
    } else if (*kind == ActionKind::kSource) {
      changes.settings["source"] = std::get<device::SourceBody>(*bound).source;
    }
  }
  auto updated = repo_.Update(group_id, changes);
  if (!updated) return updated.Err();
  // An error here does not mean that nothing was done: if one of three members fails a volume of
  // 30, the others were still sent it and the group stores 30.
  return join(errs);
}

Error Core::Delete(const std::string& group_id) {
  Error err = change([&](db::Tx& tx, Repo& repo, device::Repo& devices,
                         std::vector<device::Device>& messaged) -> Error {
    // The row lock first, so no change of the group slips in between the
    // members read here and the delete.
    if (auto locked = repo.LockByID(group_id); !locked && !Is(locked.Err(), ErrNotFound)) {
      return locked.Err();
    }
    auto members = devices.FindAllByGroupID(group_id);
    if (!members) return Errorf("retrieving member devices: {}", members.Err());
    sortByID(*members);
    std::vector<std::string> ids;
    for (const auto& m : *members) ids.push_back(m.ID);
    if (Error e = lockDevices(devices, ids)) return e;
    if (Error e = repo.Delete(group_id)) return e;
    // Runs after the delete, so the membership read in this transaction no longer contains the
    // group. The member list had to be read beforehand to know whom to tell.
    for (const auto& m : *members) {
      if (Error e = sendMembership(tx, m, messaged)) return e;
    }
    wire::Json payload = wire::Json::object();
    payload["id"] = group_id;
    announce(tx, "GROUP_DELETED", std::move(payload));
    return {};
  });
  if (err) return err;
  deps_.log->Info("group[{}] deleted", group_id);
  return {};
}

Error Core::DeleteBatchByNameAndID(const std::vector<std::string>& ids,
                                   const std::vector<std::string>& names) {
  // Goes straight to the repository, without the device messages and the event that Delete adds.
  return repo_.DeleteBatchByNameAndID(ids, names);
}

Result<std::vector<GroupWithDevices>> Core::Query() {
  auto all = repo_.FindAll();
  if (!all) return Errorf("query: {}", all.Err());
  return all;
}

Result<GroupWithDevices> Core::QueryByID(const std::string& id) {
  auto g = repo_.FindByID(id);
  if (!g) return Errorf("query by id: {}", g.Err());
  return g;
}

Result<std::vector<GroupDevice>> Core::QueryRelationships() {
  auto rels = repo_.FindAllGroupDevices();
  if (!rels) return Errorf("query group devices rels: {}", rels.Err());
  return rels;
}

}  // namespace tavri::business::group
