#pragma once
// The discovery radar: turns the discovery replies buffered by the discovery
// manager into candidates the user can adopt, keeps them in a cache whose
// entries live 20 s after they were last seen, and tells the front end the
// current list ("DEVICE_DISCOVERED").
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "business/device/device.hpp"
#include "business/device/repository.hpp"
#include "framework/event/event_sink.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/error.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/net/runtime.hpp"
#include "wire/discovery_message.hpp"

namespace tavri::business::device {

// A candidate found by discovery or announced by automatic linking.
struct NewDevice {
  std::string ID, Name, Mac, Platform, SysID, GUID, Firmware, IP;
  device::State State;
  bool Restored = false;  // a restored record waits for this MAC
  Time BootTime;
  std::string Username;
  // Not part of the JSON. For a restored record this is its stored (sealed)
  // password, which the repository keeps as it is.
  std::string Password;
  std::optional<std::string> Autolink;

  bool AutolinkCapable() const { return Autolink.has_value(); }
  // "[name] platform[..] mac[..] ip[..] fw[..], autolink[true|false]".
  std::string String() const;
  API ToAPI() const;
  Device ToDB(Time now) const;
};
Json ToJson(const NewDevice& d);

// Where the radar takes discovery replies from: the latest message of each
// MAC since the previous call.
class DiscoverySource {
 public:
  virtual ~DiscoverySource() = default;
  virtual std::map<std::string, wire::discovery::DiscoveryMessage> GetDiscoveryMessage() = 0;
};

// The name-based (MD5) UUID of the 12-digit MAC in the namespace of the
// application id; "parsing app id[..]: .." when that is not a UUID.
Result<std::string> DeviceID(const std::string& app_id, const std::string& mac);

// The two caches: candidates by id (with their MAC index) and, per MAC,
// whether it belongs to a device this console adopted. A candidate's life is
// kept as a deadline, so an expiry can never remove an entry filed after it.
class Cache {
 public:
  Cache(std::shared_ptr<toolkit::Logger> log, const toolkit::Clock& clock,
        std::chrono::milliseconds ttl, std::size_t max_entries);

  // Files the candidate (a fresh lifetime). False when the cache is full.
  bool File(const NewDevice& d);
  // Refreshes an entry seen again, taking over the newer IP, firmware, state
  // and boot time. nullopt: no entry; otherwise whether anything changed.
  std::optional<bool> Refresh(const NewDevice& seen);
  std::optional<NewDevice> Get(const std::string& id);  // restarts the lifetime
  std::optional<NewDevice> GetByMac(const std::string& mac);
  void Remove(const std::string& id);
  std::vector<NewDevice> All();
  std::vector<NewDevice> AllAutolink();

  // nullopt: the MAC never went through the duplicate check.
  std::optional<bool> Matching(const std::string& mac) const;
  void SetMatching(const std::string& mac, bool adopted);
  void ForgetMatching(const std::string& mac);

 private:
  struct Entry {
    NewDevice device;
    toolkit::Clock::MonoTime deadline;
  };
  // Removes and logs entries whose lifetime ended. Write lock held.
  void expire();

  std::shared_ptr<toolkit::Logger> log_;
  const toolkit::Clock& clock_;
  std::chrono::milliseconds ttl_;
  std::size_t max_entries_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> devices_;
  std::map<std::string, std::string> by_mac_;
  mutable std::shared_mutex matching_mu_;
  std::map<std::string, bool> matching_;
};

struct RadarOptions {
  std::chrono::milliseconds tick = std::chrono::seconds(5);
  std::chrono::milliseconds ttl = std::chrono::seconds(20);
  std::size_t max_entries = 4096;
  // Workers that share one tick's messages.
  std::size_t parallel = 4;
  const toolkit::Clock* clock = &toolkit::Clock::System();
  // The factory login of the device family (settings of the adoption section).
  std::string default_username, default_password;
};

class Radar {
 public:
  using AutoAdopt = std::function<Error(const NewDevice&)>;

  // Starts the radar task at once; its first tick comes one period later.
  // Messages are handled on the runtime's worker pool.
  Radar(std::shared_ptr<toolkit::Logger> log, DiscoverySource& source, Repo& devices,
        framework::EventSink* events, AutoAdopt auto_adopt, std::string app_id,
        toolkit::net::Runtime& runtime, RadarOptions options = {});
  ~Radar();
  Radar(const Radar&) = delete;
  Radar& operator=(const Radar&) = delete;

  Result<std::string> DeviceID(const std::string& mac) const;
  void Add(NewDevice d);
  void Adopt(const std::string& id, const std::string& mac);
  void Forget(const std::string& mac);
  std::vector<NewDevice> DiscoveredDevices() { return cache_.All(); }
  std::vector<NewDevice> DiscoveredAutolinkDevices() { return cache_.AllAutolink(); }
  std::optional<NewDevice> GetDiscoveredDevice(const std::string& id) { return cache_.Get(id); }
  std::optional<NewDevice> GetDiscoveredDeviceByMac(const std::string& mac) { return cache_.GetByMac(mac); }

  // Handles one tick now (tests; the task calls it every period).
  void Tick();
  // Handles one message on the calling thread.
  void Handle(const wire::discovery::DiscoveryMessage& msg);
  // Ends the task and waits for messages being handled. Idempotent.
  void Stop();

 private:
  struct Parsed {
    std::int32_t uptime = 0;
    std::string sys_id, platform, guid;
    bool adopted = false;
    std::string controller_id, ip, firmware, mac, hostname;
    device::State state;
  };
  Result<Parsed> parse(const wire::discovery::DiscoveryMessage& msg);
  Error omitDiscoveryDuplication(const std::string& mac);
  void syncDeviceInfo(const Device& stored, NewDevice& n);
  // The candidate list changed: send it now, or once the tick's batch is done.
  void changed();
  void broadcast();
  void loop();

  std::shared_ptr<toolkit::Logger> log_;
  DiscoverySource& source_;
  Repo& devices_;
  framework::EventSink* events_;
  AutoAdopt auto_adopt_;
  std::string app_id_;
  toolkit::net::Runtime& runtime_;
  RadarOptions opt_;
  Cache cache_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::size_t in_flight_ = 0;
  bool batch_changed_ = false;
  std::thread task_;
};

}  // namespace tavri::business::device
