/*
 * Turns device requests into work on stored records: most operations load a record, ask
 * deps_.states for its state machine and let that machine, or its action service, deal with the
 * device. A linked device enters through ProcessAutolinkElement, which puts a candidate on the
 * radar; Create takes it from there and starts the adoption, and FinishAdoption verifies and
 * completes it when the device calls back. Completion leaves a delayed follow-up that travels from
 * a timer to the runtime's pool. The timer callback, the pool task and Stop share one Tasks record
 * under its mutex, which tells Stop what to cancel and what to wait for.
 */
#include "business/device/core.hpp"

#include <algorithm>
#include <cctype>
#include <exception>

#include "business/group/repository.hpp"
#include "toolkit/crypto/digest.hpp"
#include "toolkit/database/tx.hpp"
#include "toolkit/fault.hpp"
#include "toolkit/json.hpp"
#include "toolkit/quote.hpp"
#include "wire/firmware_version.hpp"

namespace tavri::business::device {
namespace {

// The cast matters: isxdigit is undefined for negative values, and a byte above 0x7F is negative
// where char is signed.
bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "host" of "host:port" or "[host]:port"; nullopt without a port.
std::optional<std::string> hostOf(const std::string& addr) {
  // The bracket form carries IPv6: in "[fe80::1]:443" the closing bracket is at index 8, so the 7
  // characters from index 1 give "fe80::1".
  if (!addr.empty() && addr[0] == '[') {
    const auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return std::nullopt;
    return addr.substr(1, close - 1);
  }
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos || addr.find(':') != colon) return std::nullopt;
  return addr.substr(0, colon);
}

// The result points to static strings, so callers may keep it; nullptr marks a sys id that is not
// handled. The match is exact, case included. DefaultName must know the same ids, because
// ProcessAutolinkElement needs an answer from both.
const std::string* platformOf(const std::string& sys_id) {
  static const std::string kFen = "FEN", kPort = "TPL-PORT";
  if (sys_id == "aa03") return &kFen;
  if (sys_id == "aa04" || sys_id == "aa05") return &kPort;
  return nullptr;
}


}  // namespace

std::optional<std::string> NormalizeMac(std::string_view mac) {
  std::string out = upper(std::string(mac));
  // Seventeen characters is the separated form: "aa:bb:cc:dd:ee:ff" becomes "AABBCCDDEEFF". Any
  // other length goes straight to the test below.
  if (out.size() == 17) {
    auto unformatted = UnformatMac(out);
    if (!unformatted) return std::nullopt;
    out = *unformatted;
  }
  // Needed after UnformatMac too, which lets any letter through: "GG:BB:CC:DD:EE:FF" arrives here
  // as twelve characters and is refused for its G.
  if (out.size() != 12 || !std::all_of(out.begin(), out.end(), isHex)) return std::nullopt;
  return out;
}

// The length selects the form: 45 is the 9-character URN prefix plus 36, and 38 is a pair of
// braces around 36. Both are cut down to the hyphenated form and then share its checks with plain
// 36-character input.
std::optional<std::string> CanonicalUUID(std::string_view text) {
  if (text.size() == 45) {
    std::string prefix = upper(std::string(text.substr(0, 9)));
    if (prefix != "URN:UUID:") return std::nullopt;
    text.remove_prefix(9);
  } else if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  }
  std::string hex;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Compares both ways: a hyphen missing at one of the four positions fails, and so does a
      // hyphen anywhere else.
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) hex += text[i];
    }
  } else if (text.size() == 32) {
    hex = std::string(text);
  } else {
    return std::nullopt;
  }
  if (!std::all_of(hex.begin(), hex.end(), isHex)) return std::nullopt;
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Exactly 32 digits are left here, so the cuts at 8, 12, 16 and 20 give groups of 8, 4, 4, 4 and
  // 12.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::optional<ElementInfo> DecodeElementInfo(std::string_view text) {
  auto doc = wire::ParseJson(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  ElementInfo info;
  // Each branch tests key and type together, so a member of the wrong type matches no branch and
  // is skipped without failing the whole decode. If two keys differ only in case, the one visited
  // later wins.
  for (const auto& [key, value] : doc->items()) {
    if (wire::EqualFoldKey(key, "fwVer") && value.is_string()) {
      info.FwVer = value.get<std::string>();
    } else if (wire::EqualFoldKey(key, "uptime") && value.is_number_integer()) {
      info.Uptime = value.get<std::int64_t>();
    } else if (wire::EqualFoldKey(key, "macid") && value.is_string()) {
      info.MacID = value.get<std::string>();
    } else if (wire::EqualFoldKey(key, "adopted") && value.is_number_integer()) {
      info.Adopted = value.get<std::int64_t>();
    } else if (wire::EqualFoldKey(key, "ctrlId") && value.is_string()) {
      info.CtrlID = value.get<std::string>();
    } else if (wire::EqualFoldKey(key, "guid") && value.is_string()) {
      info.GUID = CanonicalUUID(value.get<std::string>()).value_or("");
    }
  }
  return info;
}

Result<std::string> Fingerprint(std::string_view der) {
  auto digest = toolkit::crypto::Digest(EVP_sha256(), der);
  if (!digest) return digest.Err();
  std::string out;
  // The colon goes in front of each byte but the first: 32 bytes make 64 digits and 31 colons, the
  // 95 characters promised.
  for (unsigned char byte : *digest) {
    if (!out.empty()) out += ':';
    out += fmt::format("{:02X}", byte);
  }
  return out;
}

// The follow-up tasks of completed adoptions: their timers until they start,
// and how many run, so that a stop can wait for them.
struct Core::Tasks {
  // Guards all the members below; it is not held while a follow-up does its work or while a timer
  // is cancelled.
  std::mutex mu;
  // Signalled whenever a task ends; Stop waits on it until running is 0.
  std::condition_variable idle;
  // Set by Stop and not reset, so a task that has not started by then will not start.
  bool stopped = false;
  // Tasks that passed their check of stopped and have not yet finished.
  std::size_t running = 0;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::function<void()>> cancels;  // timers not yet fired
};

Core::Core(CoreDeps deps, CoreOptions options)
    : deps_(std::move(deps)), opt_(std::move(options)), tasks_(std::make_shared<Tasks>()) {}

// Stop has to come before the members go, because the follow-up callbacks hold a plain pointer to
// this object.
Core::~Core() {
  Stop();
}

// Works in two steps: first it marks the record stopped and takes the pending timers, then it
// waits for tasks already at work. It must not be called from inside a follow-up, which would be
// waiting for itself.
void Core::Stop() {
  std::map<std::uint64_t, std::function<void()>> cancels;
  {
    std::unique_lock lock(tasks_->mu);
    tasks_->stopped = true;
    cancels.swap(tasks_->cancels);
  }
  // The cancel functions run without the lock because the timer callback takes the same mutex. An
  // entry is still null when scheduleFollowUp has not yet received its cancel function; that timer
  // may still fire, but its callback sees stopped and returns.
  for (auto& [_, cancel] : cancels) {
    if (cancel) cancel();
  }
  std::unique_lock lock(tasks_->mu);
  // Once stopped is set no task can raise running, so the count can only fall and a zero seen here
  // is final.
  tasks_->idle.wait(lock, [&] { return tasks_->running == 0; });
}

bool Core::AdoptionEnabled() const {
  return deps_.states->Discovery() != nullptr;
}

Result<std::vector<Device>> Core::FindAll() {
  auto all = deps_.devices->FindAll();
  if (!all) return Errorf("find all: {}", all.Err());
  return all;
}

Result<std::vector<Device>> Core::FindAllByState(const std::vector<State>& states) {
  auto found = deps_.devices->FindAllByState(states);
  if (!found) return Errorf("finding all by state: {}", found.Err());
  return found;
}

Result<Device> Core::FindByMac(const std::string& mac) {
  auto d = deps_.devices->FindByMac(mac);
  if (!d) return Errorf("find by mac: {}", d.Err());
  return d;
}

Result<Device> Core::FindByID(const std::string& id) {
  auto d = deps_.devices->FindByID(id);
  if (!d) return Errorf("find by id: {}", d.Err());
  return d;
}

Result<DeviceWithGroups> Core::FindByIDWithGroups(const std::string& id) {
  auto d = deps_.devices->FindByIDWithGroups(id);
  if (!d) return Errorf("find by id: {}", d.Err());
  return d;
}

std::vector<NewDevice> Core::DiscoveredDevices() {
  Radar* radar = deps_.states->Discovery();
  return radar ? radar->DiscoveredDevices() : std::vector<NewDevice>{};
}

std::vector<NewDevice> Core::DiscoveredAutolinkDevices() {
  Radar* radar = deps_.states->Discovery();
  return radar ? radar->DiscoveredAutolinkDevices() : std::vector<NewDevice>{};
}

Error Core::Create(const std::string& device_id, const std::string& name,
                   const std::string& password, AdoptionType type) {
  Radar* radar = deps_.states->Discovery();
  if (!radar) return Errorf("{}: adoption is disabled", ErrInvalidAdoptReq);
  auto exists = deps_.devices->ExistsByID(device_id);
  if (!exists) return Errorf("checking if device exists: {}", exists.Err());
  // Checked before the radar is asked, so a device that is already stored is reported as existing
  // even if it is also a current candidate.
  if (*exists) return ErrAlreadyExists;

  deps_.log->Debug("received adoption request for device id[{}]", device_id);
  auto candidate = radar->GetDiscoveredDevice(device_id);
  if (!candidate) return devicestate::ErrNotCached;
  NewDevice& n = *candidate;
  if (type.IsStandalone() && !n.AutolinkCapable()) return ErrStandaloneForNonAutolink;
  // An empty name or password keeps what the candidate already has, for a linked device the
  // generated default name and the factory login.
  if (!name.empty()) n.Name = name;
  if (!password.empty()) n.Password = password;
  deps_.log->Info("adoption candidate: {} dev state {}", n.String(), n.State);

  auto machine = deps_.states->Machine(n.ToDB(opt_.clock->Now()));
  if (!machine) return machine.Err();
  Error err = machine->StartAdoption(type);
  // Only a refused transition is presented as an invalid adopt request; other errors go back
  // unchanged.
  if (Is(err, devicestate::ErrInvalidTransition)) return Errorf("{}: {}", ErrInvalidAdoptReq, err);
  return err;
}

Error Core::InsertRecoveredDevice(const Device& d) {
  if (!d.IsRestored()) return Error::New("cannot insert non-recovered devices into db");
  return deps_.devices->Create(d);
}

// Collects the differing fields and writes them in one update at the end. A stored password that
// cannot be opened compares as "", so a non-empty password given here is then treated as new and
// sent to the device.
Result<Device> Core::Update(const std::string& device_id, const std::string& name,
                            const std::string& password) {
  auto d = deps_.devices->FindByID(device_id);
  if (!d) return d.Err();
  Changes changes;
  if (!name.empty() && name != d->Name) changes["name"] = name;
  // The stored password is sealed: compare what it opens to.
  if (!password.empty() && password != deps_.devices->ClearPassword(*d).value_or("")) {
    auto machine = deps_.states->Machine(*d);
    if (!machine) return machine.Err();
    auto action_id = machine->ActionSvc().Generic().SetCredentials(password);
    if (!action_id) return action_id.Err();
    Keeper* keeper = deps_.states->Keeper();
    // Blocks the calling thread until the device answers or the promise times out. The write comes
    // after this, so a failed wait leaves a new name unsaved as well as the password.
    Error waited = keeper ? keeper->Wait(*action_id) : Error::New("no mqtt client");
    if (waited) return Errorf("waiting for device pw to update: {}", waited);
    changes["password"] = password;
  }
  // Nothing differs, so the loaded record is returned and the database is not written.
  if (changes.empty()) return d;
  return deps_.devices->Update(device_id, changes);
}

Result<std::string> Core::Action(std::string_view body, const std::string& device_id,
                                 const std::string& action) {
  auto d = deps_.devices->FindByID(device_id);
  if (!d) return d.Err();
  auto machine = deps_.states->Machine(*d);
  if (!machine) return machine.Err();
  auto kind = LookupActionKind(action);
  if (!kind) return ErrInvalidAction;
  // An upgrade does not use the body. It is left to the firmware checker, and without one the
  // answer is the same as when no newer release exists.
  if (*kind == ActionKind::kUpgrade) {
    if (!deps_.firmware) return ErrNoUpdate;
    return deps_.firmware->Upgrade(machine->ActionSvc().Generic(), *d);
  }
  auto bound = BindActionBody(*kind, body);
  if (!bound) return Errorf("{}: {}", ErrInvalidActionReq, bound.Err());
  return SendAction(machine->ActionSvc(), *kind, *bound);
}

// Works in two phases: a transaction takes the device out of its groups and informs the other
// members, then the state machine forgets the device. An error in the first phase returns before
// the second, so the device itself stays.
Error Core::Delete(const std::string& device_id) {
  auto d = deps_.devices->FindByID(device_id);
  if (!d) return d.Err();

  auto begun = deps_.db->Begin();
  if (!begun) return begun.Err();
  toolkit::database::Tx tx(*begun, deps_.db->StatementLogger());
  Error err = tx.Execute([&]() -> Error {
    // The group rows are locked (in id order) and their metadata read under
    // the lock, so a concurrent group change cannot be overwritten with
    // metadata read before it.
    group::Repo groups(tx);
    auto locked = groups.LockGroupsOfDevice(device_id);
    if (!locked) return locked.Err();
    Repo devices = deps_.devices->UnderTx(tx);
    std::map<std::string, Device> remaining;  // by id: the order device locks are taken in
    for (group::Metadata md : *locked) {
      const auto removed = std::erase_if(
          md.DeviceInfo, [&](const group::GroupDevInfo& i) { return i.Mac == d->Mac; });
      // The count drops by the entries actually erased, not by a fixed 1: a count of 3 becomes 2
      // when one entry matches the MAC and stays 3 when none does.
      md.DeviceCount -= static_cast<std::int64_t>(removed);
      if (Error e = groups.UpdateMetadata(md.GroupID, md)) return e;
      auto members = devices.FindAllByGroupID(md.GroupID);
      if (!members) return members.Err();
      // The map keeps one entry per id, so a member that shares two groups with the deleted device
      // is contacted once.
      for (auto& m : *members) {
        // The device being deleted is reset to factory defaults; its own
        // membership no longer matters.
        if (m.ID != device_id) remaining.emplace(m.ID, std::move(m));
      }
    }
    // Starts only after all the groups have been updated, so a member that shared several of them
    // with the device is sent its membership once the last change is made.
    for (auto& [id, member] : remaining) {
      auto machine = deps_.states->Machine(member);
      if (!machine)
        return Errorf("executing group action on {}: {}", member.String(), machine.Err());
      if (Error e = group::SendMembership(tx, id, machine->ActionSvc())) {
        return Errorf("executing group action on {}: {}", member.String(), e);
      }
    }
    return {};
  });
  if (err) return err;

  auto machine = deps_.states->Machine(*d);
  if (!machine) return machine.Err();
  return machine->Forget();
}

Error Core::FinishAdoption(const std::string& mac, const toolkit::http::Request& req) {
  auto verified = VerifyAdoption(mac, req);
  if (!verified) return verified.Err();
  return CompleteAdoption(*verified);
}

// Fills in a local record: fingerprint, address and platform are set on it but not saved here, and
// the caller passes the record to CompleteAdoption. Linked devices prove themselves with the
// x-token header checked against their MAC, others through the state manager's Verify with the
// stored id.
Result<Device> Core::VerifyAdoption(const std::string& mac, const toolkit::http::Request& req) {
  auto found = deps_.devices->FindByMac(mac);
  if (!found) return found.Err();
  Device d = std::move(*found);

  if (auto it = req.values.find(kPeerCertificatesValue); it != req.values.end()) {
    // The pointer form of any_cast gives null for another type instead of throwing, so an
    // unexpected value simply leaves the fingerprint as stored.
    const auto* certs = std::any_cast<std::vector<std::string>>(&it->second);
    if (certs && !certs->empty()) {
      auto fingerprint = Fingerprint(certs->front());
      if (!fingerprint)
        return Errorf("fingerprint of the device certificate: {}", fingerprint.Err());
      d.Fingerprint = *fingerprint;
      deps_.log->Info("fingerprint created: {}", d.Fingerprint);
    }
  }

  if (d.AutolinkCapable()) {
    if (Error err = deps_.states->ValidateAutolink(req.Header("x-token"), mac)) {
      return Errorf("{}: {}", ErrInvalidAutolinkToken, err);
    }
    std::string ip;
    // A peer address without a port is logged but does not end the adoption; the record then goes
    // on with an empty IP.
    if (auto host = hostOf(req.remote_addr)) {
      ip = *host;
    } else {
      deps_.log->Error("extracting ip from incoming device finalize-adopt request: {}",
                       Quote("address " + req.remote_addr + ": missing port in address"));
    }
    // Read only after the token has been accepted. The order matters because an empty header
    // deletes the stored record, which a request with a bad token must not bring about.
    const std::string platform = req.Header("x-type");
    if (platform.empty()) {
      deps_.log->Error(
          "empty `x-type` header will result mqtt subscription failure, deleting device...");
      if (Error err = deps_.devices->Delete(d)) {
        deps_.log->Error("deleting failed adoption device: {}", Quote(err.Text()));
      }
      // Without a platform the device can never be reached over MQTT.
      return Error::New("empty x-type header: adoption device deleted");
    }
    d.IP = ip;
    d.Platform = platform;
  } else if (Error err = deps_.states->Verify(req, d.ID)) {
    return Errorf("{}: {}", ErrInvalidJWT, err);
  }
  return d;
}

Error Core::CompleteAdoption(const Device& d) {
  auto machine = deps_.states->Machine(d);
  // A failure to obtain the machine and a failure to finalise take the same path: logged,
  // returned, and no follow-up or statistics row.
  Error err = machine ? machine->FinalizeAdoption() : machine.Err();
  if (err) {
    deps_.log->Error("finishing adoption: {}", Quote(err.Text()));
    return Errorf("finishing adoption: {}", Quote(err.Text()));
  }
  // Uses the machine's own record, as it stands after finalising, rather than the one passed in.
  scheduleFollowUp(machine->Dev());
  // Usage statistics must not undo an adoption that succeeded.
  if (deps_.analytics) {
    if (Error e = deps_.analytics->CreateDev(d.ID)) {
      deps_.log->Error("{}", Errorf("creating dev analytics entry: {}", e));
    }
  }
  return {};
}

// Hands one task through three stages: a cancel entry while the timer runs, a posted job, then a
// count in running. Stop can step in at each stage, which is why stopped is tested again every
// time.
void Core::scheduleFollowUp(const Device& d) {
  std::uint64_t id = 0;
  {
    std::unique_lock lock(tasks_->mu);
    if (tasks_->stopped) return;
    id = ++tasks_->next;
    // The entry exists before the timer does, since the timer may fire before its cancel function
    // is returned. A callback that found no entry would take itself for cancelled.
    tasks_->cancels.emplace(id, nullptr);
  }
  // The callbacks hold the record weakly: if it is gone, so is the Core, and they return before
  // touching this.
  std::weak_ptr<Tasks> weak = tasks_;
  toolkit::net::Runtime* runtime = deps_.runtime;
  // The timer fires on an I/O thread; the work blocks, so it goes to the pool.
  auto fire = [this, weak, runtime, id, d] {
    auto tasks = weak.lock();
    if (!tasks) return;
    {
      std::unique_lock lock(tasks->mu);
      // Erasing the entry claims the task. If it is already gone, Stop has taken it and the
      // callback does nothing.
      if (tasks->stopped || tasks->cancels.erase(id) == 0) return;
    }
    runtime->Post([this, weak, d] {
      auto t = weak.lock();
      if (!t) return;
      {
        std::unique_lock lock(t->mu);
        if (t->stopped) return;
        // Counted under the same lock as the test of stopped, so Stop either sees this task in the
        // count or the task sees the stop; there is no gap between them.
        ++t->running;
      }
      followUp(d);
      std::unique_lock lock(t->mu);
      // From here on only t is used, not this: Stop may return once the lock is released and the
      // Core may be destroyed, while t keeps the mutex and the condition variable alive.
      --t->running;
      t->idle.notify_all();
    });
  };
  auto cancel = deps_.timers(opt_.follow_up_delay, std::move(fire));
  std::unique_lock lock(tasks_->mu);
  // No entry means the timer has already fired or Stop has taken the map; the cancel function is
  // then dropped.
  if (auto it = tasks_->cancels.find(id); it != tasks_->cancels.end())
    it->second = std::move(cancel);
}

void Core::followUp(const Device& d) {
  // No exception may leave this function: the caller lowers running after it returns, and if that
  // were skipped Stop would wait forever.
  try {
    MqttClient* mqtt = deps_.states->Mqtt();
    if (!mqtt) {
      deps_.log->Error("instantiating mqtt action service for {}: {}", d.ID,
                       Quote("no mqtt client"));
      return;
    }
    // The client outlives every task; the service only borrows it.
    std::shared_ptr<Publisher> publisher(std::shared_ptr<Publisher>(), mqtt);
    // The publisher shares no ownership: built from an empty shared_ptr, it points to the client
    // but will not delete it.
    auto service = NewMQTTService(publisher, d.Platform, d.Mac, *opt_.clock);
    if (!service) {
      deps_.log->Error("instantiating mqtt action service for {}: {}", d.ID,
                       Quote(service.Err().Text()));
      return;
    }
    // Without an address the console information is skipped, but the firmware check below still
    // runs; a failed SetInfo does not prevent it either.
    const std::string address = deps_.eth0_address ? deps_.eth0_address() : "";
    if (!address.empty()) {
      ConsoleInfo info{deps_.console_name ? deps_.console_name() : "", address,
                       deps_.timezone ? deps_.timezone() : "", d.Name};
      if (auto sent = service->SetInfo(info); !sent) {
        deps_.log->Error("adoption set info: {}", Quote(sent.Err().Text()));
      }
    }
    if (deps_.firmware) {
      if (Error err = deps_.firmware->CheckAndUpgrade(d, *service)) {
        deps_.log->Error("adoption fw check: {}", Quote(err.Text()));
      }
    }
  } catch (...) {
    deps_.log->Error("PANIC[{}] TRACE[{}]\n", toolkit::FaultText(std::current_exception()),
                     toolkit::StackTrace());
  }
}

Error Core::ProcessAutolinkElement(const AutolinkElement& e) {
  const std::string* platform = platformOf(e.sysid);
  if (!platform) return Errorf("ignoring device with non tavri-play sysID[{}]", e.sysid);
  if (e.element_info == "Hello")
    return Errorf("unprocessable element info body[{}]", e.element_info);

  // Text that is not JSON leaves the information empty; the firmware check
  // below then refuses the element.
  const ElementInfo info = DecodeElementInfo(e.element_info).value_or(ElementInfo{});
  auto firmware = wire::fwparser::Parse(info.FwVer);
  if (!firmware) return Errorf("unprocessable element: {}", firmware.Err());
  // Candidates are keyed by their MAC: one that is not a MAC would collide
  // with every other such element and never match the device's call-back.
  auto mac = NormalizeMac(info.MacID);
  if (!mac)
    return Errorf("unprocessable element: {}", Errorf("{}: [{}]", ErrInvalidMacFormat, info.MacID));

  // Only a real lookup failure stops here. Found and not found both go on, so a stored device can
  // become a candidate again; Create is where an id already stored is refused.
  if (auto stored = deps_.devices->FindByMac(*mac); !stored && !Is(stored.Err(), ErrNotFound)) {
    return stored.Err();
  }

  std::string autolink;
  try {
    // Keeps the report as received: element_info goes in as a string holding JSON text, not as a
    // nested object.
    wire::Json record = wire::Json::object();
    record["ap_mac"] = e.ap_mac;
    record["element_info"] = e.element_info;
    record["sta_mac"] = e.mac;
    autolink = toolkit::json::Dump(record);
  } catch (const std::exception& ex) {
    return Errorf("serializing autolink info: {}", Error::New(ex.what()));
  }

  Radar* radar = deps_.states->Discovery();
  if (!radar) return Error::New("adoption is disabled");
  // Asked with the normalised MAC, so different spellings of one address lead to the same request.
  auto id = radar->DeviceID(*mac);
  if (!id) return id.Err();
  auto name = DefaultName(e.sysid);
  if (!name) return Errorf("generating default name: {}", name.Err());

  NewDevice n;
  n.ID = *id;
  n.Name = *name;
  n.Mac = *mac;
  n.Platform = *platform;
  n.SysID = e.sysid;
  n.GUID = info.GUID;
  n.Firmware = *firmware;
  n.State = kReadyToAdd;
  // The boot time is worked out from the uptime: at 12:00:10.7 with an uptime of 70 seconds, the
  // time is cut to 12:00:10 and gives 11:59:00. A missing uptime counts as 0 and gives the current
  // second.
  n.BootTime = std::chrono::floor<std::chrono::seconds>(opt_.clock->Now()) -
               std::chrono::seconds(info.Uptime);
  n.Username = opt_.default_username;
  n.Password = opt_.default_password;
  n.Autolink = std::move(autolink);
  radar->Add(std::move(n));
  return {};
}

void Core::StopStandaloneWifiProbe(const std::string& device_id) {
  deps_.states->StopStandaloneWifiProbe(device_id);
}

Result<Json> Core::FWCheck() {
  if (!deps_.firmware) return Json::array();
  return deps_.firmware->Check();
}

}  // namespace tavri::business::device
