#pragma once
// State the rest of the service queries about the console: managers that
// follow the console core client's subjects and keep the latest value (system,
// hardware, storage, network, console status), with hooks their owner installs
// to hear of changes; and the notification manager over the internal keyed
// WebSocket server.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/console/console_status.hpp"
#include "framework/console/info.hpp"
#include "framework/console/velmo.hpp"
#include "toolkit/http/context.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/observer.hpp"
#include "toolkit/websocket/server.hpp"

namespace tavri::framework::console {

// Hardware `sysid` values of the console models with rules of their own
// (storage readiness, name fallback). They come from the console core's
// hardware records.
inline constexpr std::int64_t kSysidQStore1 = 0xea16;
inline constexpr std::int64_t kSysidQStore2 = 0xea26;
inline constexpr std::int64_t kSysidOtherModel = 0xea50;

// The topic loggers the application creates for the managers.
inline constexpr std::string_view kSystemManagerLogger = "systemManager";
inline constexpr std::string_view kHardwareManagerLogger = "HardwareManager";
inline constexpr std::string_view kStorageManagerLogger = "StorageManager";
inline constexpr std::string_view kNetworkManagerLogger = "NetworkManager";
inline constexpr std::string_view kConsoleStatusManagerLogger = "ConsoleStatusManager";

namespace detail {

// What every subject-backed manager shares: its subscription, its hook and
// its latest value, each swapped whole under one lock so readers on other
// threads take the value current at that moment.
template <class T, class Hook>
class SubjectState {
 public:
  // Registers a fresh subscriber; a previous subscription is dropped first.
  void Subscribe(toolkit::Subject<T>& subject, std::function<void(const T&)> on_changed) {
    auto id = std::make_shared<std::string>();
    toolkit::Subscriber<T> s([this, id, on_changed = std::move(on_changed)](const T& v) {
      // A change already in flight when the subscription ended is dropped.
      if (current(*id)) on_changed(v);
    });
    *id = s.ID;
    std::lock_guard lock(mu_);
    if (subject_) subject_->Unregister(subscriber_id_);
    subject_ = &subject;
    subscriber_id_ = s.ID;
    subject.Register(std::move(s));
  }
  void Unsubscribe(bool keep_latest) {
    std::lock_guard lock(mu_);
    if (subject_) subject_->Unregister(subscriber_id_);
    subject_ = nullptr;
    subscriber_id_.clear();
    hook_.reset();
    if (!keep_latest) latest_.reset();
  }
  void SetHook(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::make_shared<const Hook>(std::move(hook));
  }
  std::shared_ptr<const Hook> GetHook() const {
    std::lock_guard lock(mu_);
    return hook_;
  }
  std::shared_ptr<const T> Latest() const {
    std::lock_guard lock(mu_);
    return latest_;
  }
  // Installs the new latest value; the one it replaces.
  std::shared_ptr<const T> Swap(std::shared_ptr<const T> next) {
    std::lock_guard lock(mu_);
    latest_.swap(next);
    return next;
  }

 private:
  bool current(const std::string& id) const {
    std::lock_guard lock(mu_);
    return subject_ && subscriber_id_ == id;
  }

  mutable std::mutex mu_;
  toolkit::Subject<T>* subject_ = nullptr;
  std::string subscriber_id_;
  std::shared_ptr<const Hook> hook_;
  std::shared_ptr<const T> latest_;
};

}  // namespace detail

struct SystemHook {
  std::function<void()> OnTimezoneChanged;
};

class SystemManager {
 public:
  SystemManager(Velmo& velmo, std::shared_ptr<toolkit::Logger> log);
  ~SystemManager();
  SystemManager(const SystemManager&) = delete;
  SystemManager& operator=(const SystemManager&) = delete;

  void Subscribe();
  // Keeps the latest value, unlike the other managers.
  void Unsubscribe();
  void SetHook(SystemHook hook);
  // The latest public system record; null before the first change.
  std::shared_ptr<const System> Latest() const { return state_.Latest(); }

  // Read from the client's last info record; zero values without one.
  std::string ConsoleName() const;
  std::string ConsoleMac() const;
  std::string DeviceID() const;
  bool IsRemoteAccessEnabled() const;
  bool HasInternet() const;
  bool IsSetup() const;
  double Uptime() const;
  console::Memory Memory() const;
  console::CPU CPU() const;
  std::string Timezone() const;

 private:
  void onChanged(const System& value);

  Velmo& velmo_;
  std::shared_ptr<toolkit::Logger> log_;
  detail::SubjectState<System, SystemHook> state_;
};

struct HardwareHook {
  std::function<void(const console::Hardware&)> OnChanged;
};

class HardwareManager {
 public:
  HardwareManager(Velmo& velmo, std::shared_ptr<toolkit::Logger> log);
  ~HardwareManager();
  HardwareManager(const HardwareManager&) = delete;
  HardwareManager& operator=(const HardwareManager&) = delete;

  void Subscribe();
  void Unsubscribe();
  void SetHook(HardwareHook hook);
  // Null before the first change.
  std::shared_ptr<const console::Hardware> Hardware() const { return state_.Latest(); }

 private:
  void onChanged(const console::Hardware& value);

  Velmo& velmo_;
  std::shared_ptr<toolkit::Logger> log_;
  detail::SubjectState<console::Hardware, HardwareHook> state_;
};

struct StorageHook {
  std::function<void(const console::Storage&)> OnStorageReady;
  std::function<void(const console::Storage&)> OnStorageNotReady;
  std::function<void(const console::Storage&)> OnStorageChanged;
};

// Tells whether a path exists on the console; replaceable so both answers
// can be exercised.
using PathExistsFunc = std::function<bool(const std::string& path)>;
bool PathExists(const std::string& path);

class StorageManager {
 public:
  StorageManager(Velmo& velmo, std::shared_ptr<toolkit::Logger> log, PathExistsFunc path_exists = PathExists);
  ~StorageManager();
  StorageManager(const StorageManager&) = delete;
  StorageManager& operator=(const StorageManager&) = delete;

  void Subscribe();
  void Unsubscribe();
  void SetHook(StorageHook hook);
  // Null before the first change.
  std::shared_ptr<const console::Storage> Storage() const { return state_.Latest(); }

  // Ready when one space passes the test of the console's model.
  bool IsStorageReady() const;

  // GET "/sys/storage": the storage in detail form, or the plain success
  // answer before the first value.
  void GetStorage(toolkit::http::Context& ctx) const;
  // GET "/sys/storage/state": {"ready": bool}.
  void GetStorageState(toolkit::http::Context& ctx) const;

 private:
  void onChanged(const console::Storage& value);
  bool isReady(std::int64_t sysid, const console::Storage& storage) const;

  Velmo& velmo_;
  std::shared_ptr<toolkit::Logger> log_;
  PathExistsFunc path_exists_;
  detail::SubjectState<console::Storage, StorageHook> state_;
};

struct NetworkHook {
  std::function<void(const console::Network&)> OnChanged;
};

class NetworkManager {
 public:
  NetworkManager(Velmo& velmo, std::shared_ptr<toolkit::Logger> log);
  ~NetworkManager();
  NetworkManager(const NetworkManager&) = delete;
  NetworkManager& operator=(const NetworkManager&) = delete;

  void Subscribe();
  void Unsubscribe();
  void SetHook(NetworkHook hook);
  // Null before the first change.
  std::shared_ptr<const console::Network> Network() const { return state_.Latest(); }

 private:
  void onChanged(const console::Network& value);

  Velmo& velmo_;
  std::shared_ptr<toolkit::Logger> log_;
  detail::SubjectState<console::Network, NetworkHook> state_;
};

// A read-only view of one console status, over a copy of its own: nothing a
// holder does reaches the status kept by the client. The sub-messages are
// returned as copies.
class ConsoleStatusView {
 public:
  // The empty status.
  ConsoleStatusView();
  explicit ConsoleStatusView(const pb::ConsoleStatusResponse& msg);

  pb::State GetState() const { return msg_->state(); }
  google::protobuf::Timestamp GetStartupTime() const { return msg_->startup_time(); }
  pb::InternetConnectionState GetInternetConnection() const { return msg_->internet_connection(); }
  pb::Settings GetSettings() const { return msg_->settings(); }
  pb::Networking GetNetworking() const { return msg_->networking(); }
  pb::FirmwareVersionInfo GetFirmwareVersion() const { return msg_->firmware_version(); }
  // The default record when the status carries none.
  pb::BackupRestoreInfo GetBackupRestoreInfo() const { return msg_->backup_restore_info(); }
  bool HasBackupRestoreInfo() const { return msg_->has_backup_restore_info(); }
  // The whole message, read-only.
  const pb::ConsoleStatusResponse& Message() const { return *msg_; }

 private:
  std::shared_ptr<const pb::ConsoleStatusResponse> msg_;
};

struct ConsoleStatusHook {
  std::function<void(const ConsoleStatusView&)> OnChange;
};

class ConsoleStatusManager {
 public:
  ConsoleStatusManager(Velmo& velmo, std::shared_ptr<toolkit::Logger> log);
  ~ConsoleStatusManager();
  ConsoleStatusManager(const ConsoleStatusManager&) = delete;
  ConsoleStatusManager& operator=(const ConsoleStatusManager&) = delete;

  void Subscribe();
  void Unsubscribe();
  void SetHook(ConsoleStatusHook hook);
  // A deep copy of the latest status; the empty view before the first.
  ConsoleStatusView ConsoleStatus() const;

 private:
  void onChanged(const console::ConsoleStatus& value);

  Velmo& velmo_;
  std::shared_ptr<toolkit::Logger> log_;
  detail::SubjectState<console::ConsoleStatus, ConsoleStatusHook> state_;
};

// Pushes frames to the clients of the internal WebSocket, addressed by their
// key "<user id>_<connection time, RFC 3339 with nanoseconds>".
class NotificationManager {
 public:
  explicit NotificationManager(toolkit::websocket::Server& server) : server_(server) {}

  // One binary frame to that client; a failed send is ignored.
  void Notify(const std::string& key, std::string bytes);
  void NotifyAll(const std::string& bytes);
  std::vector<std::string> Clients() const;

  // The user id of a client key: "bad key" without "_", "bad key: ..." when
  // the time after it is not a valid time.
  static Result<std::string> GetUserIDFromKey(const std::string& key);
  static bool KeyBelongsToUser(const std::string& user_id, const std::string& key);

 private:
  toolkit::websocket::Server& server_;
};

}  // namespace tavri::framework::console
