/*
 * Turns buffered discovery replies into a list of adoptable devices and sends that list to the
 * front end when it changes. A background thread calls Tick each period; Tick drains the source
 * and splits the messages over a few pool tasks, which run Handle. Handle parses a message, drops
 * devices this console already owns, refreshes or files the candidate in Cache, and may start
 * auto-adoption. Cache guards candidates and per-MAC verdicts with separate locks, while Radar's
 * own mutex covers the stop flag, the count of running tasks and the batch flag.
 */
#include "business/device/radar.hpp"

#include <boost/uuid/name_generator_md5.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "toolkit/base64.hpp"
#include "toolkit/quote.hpp"
#include "wire/firmware_version.hpp"

namespace tavri::business::device {
namespace {

const char* boolText(bool v) { return v ? "true" : "false"; }

std::string hexDump(const wire::discovery::Buffer& raw) {
  std::string out;
  out.reserve(raw.size() * 2);
  for (auto b : raw) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

// Drops the fraction of a second. Refresh compares boot times for equality, and a leftover
// fraction would make nearly every reply look like a change.
Time wholeSeconds(Time t) { return std::chrono::time_point_cast<std::chrono::seconds>(t); }

// Set while a worker handles part of a tick's batch: the list is then sent
// once when the whole batch is done, not once per device (500 devices
// answering together would otherwise send 500 lists of up to 500 entries).
thread_local bool t_in_batch = false;

}  // namespace

// --- NewDevice -------------------------------------------------------------

std::string NewDevice::String() const {
  return fmt::format("[{}] platform[{}] mac[{}] ip[{}] fw[{}], autolink[{}]", Name, Platform, Mac, IP,
                     Firmware, boolText(AutolinkCapable()));
}

API NewDevice::ToAPI() const {
  API a;
  a.ID = ID;
  a.Name = Name;
  a.Mac = Mac;
  a.IP = IP;
  a.Platform = Platform;
  a.SysID = SysID;
  a.GUID = GUID;
  a.Firmware = Firmware;
  a.State = State;
  a.Username = Username;
  return a;
}

Device NewDevice::ToDB(Time now) const {
  Device d;
  d.ID = ID;
  d.Name = Name;
  d.Mac = Mac;
  d.IP = IP;
  d.SysID = SysID;
  d.GUID = GUID;
  d.Platform = Platform;
  d.State = State;
  d.Firmware = Firmware;
  d.Username = Username;
  d.Password = Password;
  d.Autolink = Autolink;
  d.BootTime = BootTime;
  d.PendingRestore = Restored;
  // MsgAgent::Handle drops reports stamped before CreatedAt, so this time also decides which MQTT
  // messages count for the device.
  d.CreatedAt = d.UpdatedAt = d.AdoptedAt = now;
  return d;
}

Json ToJson(const NewDevice& d) {
  Json j = Json::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["mac"] = d.Mac;
  j["platform"] = d.Platform;
  j["sys_id"] = d.SysID;
  j["guid"] = d.GUID;
  j["firmware"] = d.Firmware;
  j["ip"] = d.IP;
  j["state"] = d.State;
  j["uptime"] = FormatTime(d.BootTime);
  j["username"] = d.Username;
  // Base64 keeps the value valid as a JSON string whatever bytes it holds; null stands for no
  // value.
  j["autolink"] = d.Autolink ? Json(toolkit::Base64Encode(*d.Autolink)) : Json(nullptr);
  return j;
}

// The id is computed, not drawn at random: the same application id and MAC give the same UUID,
// which is how Refresh finds a candidate that is seen again.
Result<std::string> DeviceID(const std::string& app_id, const std::string& mac) {
  boost::uuids::uuid ns;
  try {
    ns = boost::uuids::string_generator()(app_id);
  } catch (const std::exception& e) {
    return Errorf("parsing app id[{}]: {}", app_id, Error::New(e.what()));
  }
  return boost::uuids::to_string(boost::uuids::name_generator_md5(ns)(mac));
}

// --- Cache -----------------------------------------------------------------

Cache::Cache(std::shared_ptr<toolkit::Logger> log, const toolkit::Clock& clock, std::chrono::milliseconds ttl,
             std::size_t max_entries)
    : log_(std::move(log)), clock_(clock), ttl_(ttl), max_entries_(max_entries) {}

// Sweeps the whole map at the start of File and of the candidate lookups, so no timer is needed.
// An entry goes once its deadline is reached: filed at 100 s with a 20 s lifetime, it is kept at
// 119 s and removed at 120 s.
void Cache::expire() {
  const auto now = clock_.Monotonic();
  for (auto it = devices_.begin(); it != devices_.end();) {
    if (it->second.deadline > now) {
      ++it;
      continue;
    }
    log_->Debug("[CACHE] Device {} ({}) expired after {}s, removing from cache", it->first,
                it->second.device.IP, std::chrono::duration_cast<std::chrono::seconds>(ttl_).count());
    // The MAC is read from the entry, so the index has to be cleaned before the entry is erased.
    by_mac_.erase(it->second.device.Mac);
    it = devices_.erase(it);
  }
}

bool Cache::File(const NewDevice& d) {
  std::unique_lock lock(mu_);
  expire();
  auto it = devices_.find(d.ID);
  if (it == devices_.end()) {
    // The limit holds back new ids only; a known id is replaced even when the cache is full.
    // Expired entries were swept first and take no room.
    if (devices_.size() >= max_entries_) return false;
    log_->Debug("[CACHE] Device {} ({}) added to cache with {}s TTL", d.ID, d.IP,
                std::chrono::duration_cast<std::chrono::seconds>(ttl_).count());
  } else if (it->second.device.Mac != d.Mac) {
    // The id has moved to another MAC; without this the old MAC would still lead to it.
    by_mac_.erase(it->second.device.Mac);
  }
  devices_[d.ID] = Entry{d, clock_.Monotonic() + ttl_};
  by_mac_[d.Mac] = d.ID;
  return true;
}

std::optional<bool> Cache::Refresh(const NewDevice& seen) {
  std::unique_lock lock(mu_);
  expire();
  auto it = devices_.find(seen.ID);
  if (it == devices_.end()) return std::nullopt;
  it->second.deadline = clock_.Monotonic() + ttl_;
  NewDevice& d = it->second.device;
  // Computed before the fields are overwritten below. The filed name, login and Autolink stay as
  // they are.
  const bool changed =
      d.IP != seen.IP || d.Firmware != seen.Firmware || d.State != seen.State || d.BootTime != seen.BootTime;
  d.IP = seen.IP;
  d.Firmware = seen.Firmware;
  d.State = seen.State;
  d.BootTime = seen.BootTime;
  return changed;
}

std::optional<NewDevice> Cache::Get(const std::string& id) {
  std::unique_lock lock(mu_);
  expire();
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  it->second.deadline = clock_.Monotonic() + ttl_;
  return it->second.device;
}

std::optional<NewDevice> Cache::GetByMac(const std::string& mac) {
  std::unique_lock lock(mu_);
  expire();
  auto m = by_mac_.find(mac);
  if (m == by_mac_.end()) return std::nullopt;
  auto it = devices_.find(m->second);
  if (it == devices_.end()) return std::nullopt;
  return it->second.device;
}

void Cache::Remove(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return;
  by_mac_.erase(it->second.device.Mac);
  devices_.erase(it);
}

std::vector<NewDevice> Cache::All() {
  std::unique_lock lock(mu_);
  expire();
  std::vector<NewDevice> out;
  out.reserve(devices_.size());
  for (const auto& [id, e] : devices_) out.push_back(e.device);
  return out;
}

std::vector<NewDevice> Cache::AllAutolink() {
  std::unique_lock lock(mu_);
  expire();
  std::vector<NewDevice> out;
  for (const auto& [id, e] : devices_) {
    if (e.device.AutolinkCapable()) out.push_back(e.device);
  }
  return out;
}

std::optional<bool> Cache::Matching(const std::string& mac) const {
  // The verdicts have a lock of their own, so this check does not wait for a sweep of the
  // candidates.
  std::shared_lock lock(matching_mu_);
  auto it = matching_.find(mac);
  if (it == matching_.end()) return std::nullopt;
  return it->second;
}

void Cache::SetMatching(const std::string& mac, bool adopted) {
  std::unique_lock lock(matching_mu_);
  matching_[mac] = adopted;
}

void Cache::ForgetMatching(const std::string& mac) {
  std::unique_lock lock(matching_mu_);
  matching_.erase(mac);
}

// --- Radar -----------------------------------------------------------------

Radar::Radar(std::shared_ptr<toolkit::Logger> log, DiscoverySource& source, Repo& devices,
             framework::EventSink* events, AutoAdopt auto_adopt, std::string app_id,
             toolkit::net::Runtime& runtime, RadarOptions options)
    : log_(std::move(log)),
      source_(source),
      devices_(devices),
      events_(events),
      auto_adopt_(std::move(auto_adopt)),
      app_id_(std::move(app_id)),
      runtime_(runtime),
      opt_(std::move(options)),
      cache_(log_, *opt_.clock, opt_.ttl, opt_.max_entries) {
  // Started in the body, when the other members are built, because the thread soon uses the mutex,
  // the options and the cache.
  task_ = std::thread([this] { loop(); });
}

Radar::~Radar() { Stop(); }

// The lock is given up for the join because loop needs it to wake and return. With the thread gone
// it starts no more ticks, and the final wait covers tasks still handling messages. Must not be
// called from such a task, for example through auto_adopt_, as it would wait for itself.
void Radar::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  lock.unlock();
  if (task_.joinable()) task_.join();
  lock.lock();
  cv_.wait(lock, [this] { return in_flight_ == 0; });
}

void Radar::loop() {
  std::unique_lock lock(mu_);
  // wait_for gives false when the period passes and true once stopping_ is set, even if that
  // happened before the wait began. The lock is dropped around Tick, which takes the same
  // non-recursive mutex.
  while (!cv_.wait_for(lock, opt_.tick, [this] { return stopping_; })) {
    lock.unlock();
    Tick();
    lock.lock();
  }
}

void Radar::Tick() {
  {
    // The previous tick's messages are still being handled: leave the new
    // ones in the manager's buffer (it keeps the latest per device).
    std::lock_guard lock(mu_);
    if (stopping_ || in_flight_ > 0) return;
  }
  std::vector<wire::discovery::DiscoveryMessage> batch;
  for (auto& [mac, msg] : source_.GetDiscoveryMessage()) {
    log_->Trace("Handing discovery message, mac: {}", mac);
    batch.push_back(std::move(msg));
  }
  if (batch.empty()) return;
  // A few workers share the batch, so the pool is never flooded with one
  // task per device and HTTP requests still find a worker.
  const std::size_t parts = std::min(batch.size(), opt_.parallel);
  // Shared, because the posted tasks may run on after Tick has returned. The part count was taken
  // above, before this move empties batch.
  auto shared = std::make_shared<std::vector<wire::discovery::DiscoveryMessage>>(std::move(batch));
  {
    std::lock_guard lock(mu_);
    // All parts are counted before the first is posted; otherwise a quick first task could bring
    // the count to zero while others were still to come, and the list would go out early.
    in_flight_ += parts;
  }
  for (std::size_t part = 0; part < parts; ++part) {
    runtime_.Post([this, shared, part, parts] {
      // Runs when a part ends, also when an exception unwinds it. The last part to finish takes
      // the batch flag and sends one list for the whole batch.
      struct Finish {
        Radar& radar;
        ~Finish() {
          // Pool threads are reused: left set, the flag would make a later Add on this thread
          // record its change without sending it.
          t_in_batch = false;
          std::unique_lock lock(radar.mu_);
          if (--radar.in_flight_ > 0) return;
          const bool changed = std::exchange(radar.batch_changed_, false);
          lock.unlock();
          if (changed) radar.broadcast();
          lock.lock();
          radar.cv_.notify_all();
        }
      } finish{*this};
      t_in_batch = true;
      // Takes every parts-th message: with 10 messages and 4 parts, part 0 handles 0, 4 and 8 and
      // part 3 handles 3 and 7, so no message is handled twice.
      for (std::size_t i = part; i < shared->size(); i += parts) Handle((*shared)[i]);
    });
  }
}

Result<std::string> Radar::DeviceID(const std::string& mac) const { return device::DeviceID(app_id_, mac); }

void Radar::Handle(const wire::discovery::DiscoveryMessage& msg) {
  auto parsed = parse(msg);
  if (!parsed) {
    log_->Trace("parsing msg failed; reasons: {}", Quote(parsed.Err().Text()));
    return;
  }
  const Parsed& p = *parsed;
  log_->Trace("Uptime: {} ,received discovery resp: {}, {}", p.uptime, msg.String(), hexDump(msg.RawData()));

  auto id = DeviceID(p.mac);
  if (!id) {
    log_->Error("generating device id: {}", Quote(id.Err().Text()));
    return;
  }
  auto name = DefaultName(p.sys_id);
  if (!name) {
    log_->Error("generating device name: {}", Quote(name.Err().Text()));
    return;
  }

  // Starts out with the default name and factory login; syncDeviceInfo replaces them with the
  // stored ones for a record that waits for a restore.
  NewDevice n;
  n.ID = *id;
  n.Name = *name;
  n.Mac = p.mac;
  n.Platform = p.platform;
  n.SysID = p.sys_id;
  n.GUID = p.guid;
  n.Firmware = p.firmware;
  n.IP = p.ip;
  n.State = p.state;
  n.BootTime = wholeSeconds(opt_.clock->Now()) - std::chrono::seconds(p.uptime);
  n.Username = opt_.default_username;
  n.Password = opt_.default_password;

  // A candidate seen again keeps its entry; newer network details replace
  // the old ones and the front end hears of it only when something changed.
  if (auto refreshed = cache_.Refresh(n)) {
    if (*refreshed) changed();
    return;
  }

  // Reached only by a MAC that has no live candidate. parse has already turned away stored
  // devices, except those waiting for a restore or those an earlier check filed as not adopted.
  auto stored = devices_.FindByMac(p.mac);
  const bool restoring = stored && stored->PendingRestore;
  if (stored) {
    syncDeviceInfo(*stored, n);
    log_->Info("Update device id: {}, mac: {} to device cache", n.ID, n.Mac);
  }

  Add(n);

  // A device that names this console as its controller, yet was not turned away as already
  // adopted, is taken back without asking the user. The same goes for one whose record waits for a
  // restore.
  if ((!p.controller_id.empty() && p.controller_id == app_id_) || restoring) {
    log_->Info("auto-adopting device: {}", n.String());
    if (auto_adopt_) {
      if (Error err = auto_adopt_(n)) log_->Error("auto-adoption: {}", err);
    }
  }
}

Result<Radar::Parsed> Radar::parse(const wire::discovery::DiscoveryMessage& msg) {
  Parsed p;
  auto sys_id = msg.SystemID();
  if (!sys_id) return Errorf("parsing system id: {}", sys_id.Err());
  p.sys_id = *sys_id;
  if (p.sys_id != "aa03" && p.sys_id != "aa04" && p.sys_id != "aa05") {
    return Errorf("ignoring non tavri-play device with sysID [{}]", p.sys_id);
  }
  auto platform = msg.Platform();
  if (!platform) return Errorf("parsing platform: {}", platform.Err());
  p.platform = *platform;

  // A missing or short hardware type leaves the GUID empty; the device is
  // still adoptable.
  if (auto guid = msg.HwGUID(); !guid) {
    log_->Error("parsing hw type: {}", Quote(guid.Err().Text()));
  } else if (!guid->empty()) {
    try {
      p.guid = boost::uuids::to_string(boost::uuids::string_generator()(*guid));
    } catch (const std::exception& e) {
      log_->Error("parsing guid string: {}", Quote(e.what()));
    }
  }

  auto ip = msg.IPv4();
  if (!ip) return Errorf("parsing device ip, err: {}", ip.Err());
  p.ip = ip->String();

  auto fw = msg.Firmware();
  if (!fw) return Errorf("parsing device firmware, err: {}", fw.Err());
  // The normalised form is what gets stored and compared; MsgAgent runs reported versions through
  // the same parser.
  auto normal = wire::fwparser::Parse(*fw);
  if (!normal) return Errorf("parsing fw: {}", normal.Err());
  p.firmware = *normal;

  auto mac = msg.Mac();
  if (!mac) return Errorf("parsing mac: {}", mac.Err());
  const std::string colon = mac->String();
  // The plain MAC is the key for the caches, the repository and the device id; the colon form
  // serves the error text.
  auto plain = UnformatMac(colon);
  if (!plain) return Errorf("formatting mac: {}", plain.Err());
  p.mac = *plain;

  // Checked as soon as the MAC is known, so replies from devices this console owns stop here and
  // the remaining fields are not parsed.
  if (Error err = omitDiscoveryDuplication(p.mac)) {
    return Errorf("discovered device duplication mac[{}]: {}", colon, err);
  }

  auto adopted = msg.Adopted();
  if (!adopted) return Errorf("parsing adopted status: {}", Error::Wrapped(Quote(adopted.Err().Text()), adopted.Err()));
  p.adopted = *adopted;

  if (auto controller = msg.ControllerID(); controller) {
    p.controller_id = *controller;
  } else {
    log_->Debug("parse controllerID: {}", Quote(controller.Err().Text()));
  }

  auto host = msg.Hostname();
  if (!host) return Errorf("parsing hostname: {}", Error::Wrapped(Quote(host.Err().Text()), host.Err()));
  p.hostname = *host;

  p.state = p.adopted ? kManagedByOther : kReadyToAdd;

  auto uptime = msg.UptimeSeconds();
  if (!uptime) {
    log_->Warn("parsing uptime, err: {}", uptime.Err());
    return Errorf("{}", uptime.Err());
  }
  p.uptime = *uptime;
  return p;
}

// An error means the message is to be dropped. Verdicts are cached to spare a query for each
// reply. A record waiting for a restore passes without a verdict, so the next check asks the
// repository again and notices when the restore is done.
Error Radar::omitDiscoveryDuplication(const std::string& mac) {
  if (auto known = cache_.Matching(mac)) {
    if (*known) return Error::New("matching device's console matches parent console");
    return {};
  }
  auto stored = devices_.FindByMac(mac);
  if (!stored) {
    cache_.SetMatching(mac, false);
    return {};
  }
  if (!stored->PendingRestore) {
    cache_.SetMatching(mac, true);
    return Error::New("already in matching cache");
  }
  return {};
}

// Fills n from the stored record and writes back what the reply shows to be different. The name
// comes from the record, the address and firmware from the network. n is changed in place, so this
// has to run before Add files it and auto_adopt_ receives it.
void Radar::syncDeviceInfo(const Device& stored, NewDevice& n) {
  log_->Info("Found device in db, need to sync info, device: {}", stored.String());
  Changes changes;
  Json shown = Json::object();
  if (n.IP != stored.IP) {
    changes["ip"] = n.IP;
    shown["ip"] = n.IP;
  }
  if (n.Firmware != stored.Firmware) {
    changes["firmware"] = n.Firmware;
    shown["firmware"] = n.Firmware;
  }
  n.Name = stored.Name;
  if (stored.PendingRestore) {
    // A restored record keeps the login it was backed up with: the device is
    // reached with the factory login and then given the stored password.
    n.Restored = true;
    n.Username = stored.Username;
    n.Password = stored.Password;
  } else if (n.Username != stored.Username) {
    changes["username"] = n.Username;
    shown["username"] = n.Username;
  }
  if (changes.empty()) return;
  if (auto updated = devices_.Update(stored.ID, changes); !updated) {
    log_->Error("failed to update fw for existing device [{}]: {}", stored.Mac, updated.Err());
  }
  log_->Info("found some info changed of {}, {}", stored.String(), shown.dump());
}

void Radar::Add(NewDevice d) {
  // Repeats the check made in parse, because Add can be called directly and the device may have
  // been adopted in the meantime.
  if (omitDiscoveryDuplication(d.Mac)) {
    log_->Debug("omitting discovery duplication for device[{}]", d.String());
    return;
  }
  if (d.AutolinkCapable()) {
    log_->Info("autolink device discovered: {}", d.String());
  } else {
    log_->Info("device discovered: {}", d.String());
  }
  if (!cache_.File(d)) {
    log_->Warn("discovery cache full, not adding device[{}]", d.String());
    return;
  }
  changed();
}

// The verdict makes parse and Add turn away the device's further replies until Forget removes it.
void Radar::Adopt(const std::string& id, const std::string& mac) {
  cache_.Remove(id);
  cache_.SetMatching(mac, true);
}

void Radar::Forget(const std::string& mac) { cache_.ForgetMatching(mac); }

void Radar::changed() {
  if (t_in_batch) {
    std::lock_guard lock(mu_);
    batch_changed_ = true;
    return;
  }
  broadcast();
}

// Sends the complete list, not the difference, so an empty cache gives an empty list.
void Radar::broadcast() {
  if (!events_) return;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : cache_.All()) list.push_back(ToJson(d));
  events_->SendBinme(framework::events::kDeviceDiscovered, list);
}

}  // namespace tavri::business::device
