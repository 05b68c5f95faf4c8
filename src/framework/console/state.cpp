/*
 * Follows the console's state through Velmo, with one manager for each area. Subscribe ties a
 * source to onChanged, which stores an immutable copy in state_ and then calls the matching hook,
 * if one is set. The system getters bypass that copy and read Velmo's system snapshot, while
 * storage readiness needs both: the model number from the snapshot and the spaces from the stored
 * value. NotificationManager stands apart and sends bytes to the server's clients by key.
 */
#include "framework/console/state.hpp"

#include <sys/stat.h>

#include <utility>

#include "framework/http/upgrader.hpp"
#include "toolkit/http/responses.hpp"

namespace tavri::framework::console {

// --- system ---

SystemManager::SystemManager(Velmo& velmo, std::shared_ptr<toolkit::Logger> log)
    : velmo_(velmo), log_(std::move(log)) {}

// The subject must not call back into a manager that is gone.
SystemManager::~SystemManager() { state_.Unsubscribe(true); }

// The callback captures this, so the manager must not be moved or destroyed while subscribed. The
// other managers subscribe in the same way.
void SystemManager::Subscribe() {
  state_.Subscribe(velmo_.SystemPublic(), [this](const System& v) { onChanged(v); });
}
void SystemManager::Unsubscribe() { state_.Unsubscribe(true); }
void SystemManager::SetHook(SystemHook hook) { state_.SetHook(std::move(hook)); }

void SystemManager::onChanged(const System& value) {
  log_->Debug("System on changed.");
  // Swap returns the value it replaces, so old and new can be compared: "UTC" followed by "UTC"
  // calls nothing, while "UTC" followed by "Asia/Tokyo" calls the hook.
  const auto previous = state_.Swap(std::make_shared<const System>(value));
  const auto hook = state_.GetHook();
  // The first value after start is no change of time zone.
  if (hook && hook->OnTimezoneChanged && previous && previous->timezone != value.timezone) hook->OnTimezoneChanged();
}

// A reported name wins, and the model number is only the fallback. An empty result can mean that
// there is no snapshot or that another model has no name.
std::string SystemManager::ConsoleName() const {
  const auto [info, ok] = velmo_.SysInfoSnapshot();
  if (!ok) return "";
  if (!info.Name.empty()) return info.Name;
  // Storage-class consoles may report no name of their own.
  switch (info.Hardware.sysid) {
    case kSysidQStore2:
      return "QStore 2 SSD";
    case kSysidQStore1:
      return "QStore 1";
    default:
      return "";
  }
}

// These getters drop the flag that ConsoleName checks, so their callers cannot tell absent data
// from an empty or zero value. Each call takes its own snapshot, and two calls in a row may see
// different states.
std::string SystemManager::ConsoleMac() const { return velmo_.SysInfoSnapshot().first.Mac; }
std::string SystemManager::DeviceID() const { return velmo_.SysInfoSnapshot().first.DeviceID; }
// Remote access counts as enabled exactly when the console has a device ID.
bool SystemManager::IsRemoteAccessEnabled() const { return !DeviceID().empty(); }
bool SystemManager::HasInternet() const { return velmo_.SysInfoSnapshot().first.HasInternet; }
bool SystemManager::IsSetup() const { return velmo_.SysInfoSnapshot().first.IsSetup; }
double SystemManager::Uptime() const { return velmo_.SysInfoSnapshot().first.Uptime; }
console::Memory SystemManager::Memory() const { return velmo_.SysInfoSnapshot().first.Memory; }
console::CPU SystemManager::CPU() const { return velmo_.SysInfoSnapshot().first.CPU; }
std::string SystemManager::Timezone() const { return velmo_.SysInfoSnapshot().first.Timezone; }

// --- hardware ---

HardwareManager::HardwareManager(Velmo& velmo, std::shared_ptr<toolkit::Logger> log)
    : velmo_(velmo), log_(std::move(log)) {}
HardwareManager::~HardwareManager() { state_.Unsubscribe(false); }

void HardwareManager::Subscribe() {
  state_.Subscribe(velmo_.Hardware(), [this](const console::Hardware& v) { onChanged(v); });
}
void HardwareManager::Unsubscribe() { state_.Unsubscribe(false); }
void HardwareManager::SetHook(HardwareHook hook) { state_.SetHook(std::move(hook)); }

void HardwareManager::onChanged(const console::Hardware& value) {
  log_->Debug("Hardware on changed.");
  // The previous value is ignored, so the hook runs on every delivery, even when nothing differs.
  state_.Swap(std::make_shared<const console::Hardware>(value));
  if (const auto hook = state_.GetHook(); hook && hook->OnChanged) hook->OnChanged(value);
}

// --- storage ---

bool PathExists(const std::string& path) {
  // Any stat failure counts as missing, including a denied parent directory or a dangling symbolic
  // link. The kind of file does not matter.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The path check is passed in, so readiness can be decided without the real file system. It must
// be callable, because isReady calls it unchecked.
StorageManager::StorageManager(Velmo& velmo, std::shared_ptr<toolkit::Logger> log, PathExistsFunc path_exists)
    : velmo_(velmo), log_(std::move(log)), path_exists_(std::move(path_exists)) {}
StorageManager::~StorageManager() { state_.Unsubscribe(false); }

void StorageManager::Subscribe() {
  state_.Subscribe(velmo_.Storage(), [this](const console::Storage& v) { onChanged(v); });
}
void StorageManager::Unsubscribe() { state_.Unsubscribe(false); }
void StorageManager::SetHook(StorageHook hook) { state_.SetHook(std::move(hook)); }

void StorageManager::onChanged(const console::Storage& value) {
  log_->Debug("Storage on changed.");
  // This must come before IsStorageReady, which reads the stored value and would otherwise judge
  // the previous one.
  state_.Swap(std::make_shared<const console::Storage>(value));
  const auto hook = state_.GetHook();
  if (!hook) return;
  // Readiness is computed once, so a change never triggers both hooks. They report the state and
  // not a transition: two ready values in a row call OnStorageReady twice. OnStorageChanged
  // follows in either case.
  const bool ready = IsStorageReady();
  if (hook->OnStorageReady && ready) {
    hook->OnStorageReady(value);
  } else if (hook->OnStorageNotReady && !ready) {
    hook->OnStorageNotReady(value);
  }
  if (hook->OnStorageChanged) hook->OnStorageChanged(value);
}

// The two inputs arrive independently, and until both are there the answer is false. Storage that
// comes before the system information is thus reported as not ready.
bool StorageManager::IsStorageReady() const {
  const auto [info, ok] = velmo_.SysInfoSnapshot();
  const auto storage = state_.Latest();
  if (!ok || !storage) return false;
  return isReady(info.Hardware.sysid, *storage);
}

// One passing space is enough, and an empty list is not ready. An unlisted model never passes.
bool StorageManager::isReady(std::int64_t sysid, const console::Storage& storage) const {
  auto passes = [&](const Space& s) {
    switch (sysid) {
      case kSysidOtherModel:
        return s.health == "health";
      case kSysidQStore1:
      case kSysidQStore2:
        // On a QStore, md3 with health "atrisk" and action "syncing" passes if /srv exists; with
        // any other device the path check is not even called.
        return s.device == "md3" && path_exists_("/srv") && (s.health == "health" || s.health == "atrisk") &&
               (s.action == "none" || s.action == "syncing" || s.action == "expanding" || s.action == "repairing");
      default:
        return false;
    }
  };
  for (const auto& s : storage.space) {
    if (passes(s)) return true;
  }
  return false;
}

void StorageManager::GetStorage(toolkit::http::Context& ctx) const {
  const auto storage = state_.Latest();
  // Having no storage value yet is answered with Ok and not treated as an error.
  if (!storage) {
    ctx.Ok();
    return;
  }
  toolkit::http::Single(ctx, 200, ToJson(*storage));
}

// Readiness is worked out anew for each request, so on a QStore the answer follows /srv even
// without a new storage value.
void StorageManager::GetStorageState(toolkit::http::Context& ctx) const {
  toolkit::http::Single(ctx, 200, toolkit::http::Json{{"ready", IsStorageReady()}});
}

// --- network ---

NetworkManager::NetworkManager(Velmo& velmo, std::shared_ptr<toolkit::Logger> log)
    : velmo_(velmo), log_(std::move(log)) {}
NetworkManager::~NetworkManager() { state_.Unsubscribe(false); }

void NetworkManager::Subscribe() {
  state_.Subscribe(velmo_.Network(), [this](const console::Network& v) { onChanged(v); });
}
void NetworkManager::Unsubscribe() { state_.Unsubscribe(false); }
void NetworkManager::SetHook(NetworkHook hook) { state_.SetHook(std::move(hook)); }

void NetworkManager::onChanged(const console::Network& value) {
  log_->Debug("Network on changed.");
  // The value is stored even without a hook, so the latest state is kept either way.
  state_.Swap(std::make_shared<const console::Network>(value));
  if (const auto hook = state_.GetHook(); hook && hook->OnChanged) hook->OnChanged(value);
}

// --- console status ---

ConsoleStatusView::ConsoleStatusView() : msg_(std::make_shared<const pb::ConsoleStatusResponse>()) {}
// The view copies the message and so stays valid after the status it came from is replaced.
ConsoleStatusView::ConsoleStatusView(const pb::ConsoleStatusResponse& msg)
    : msg_(std::make_shared<const pb::ConsoleStatusResponse>(msg)) {}

ConsoleStatusManager::ConsoleStatusManager(Velmo& velmo, std::shared_ptr<toolkit::Logger> log)
    : velmo_(velmo), log_(std::move(log)) {}
ConsoleStatusManager::~ConsoleStatusManager() { state_.Unsubscribe(false); }

void ConsoleStatusManager::Subscribe() {
  state_.Subscribe(velmo_.ConsoleStatus(), [this](const console::ConsoleStatus& v) { onChanged(v); });
}
void ConsoleStatusManager::Unsubscribe() { state_.Unsubscribe(false); }
void ConsoleStatusManager::SetHook(ConsoleStatusHook hook) { state_.SetHook(std::move(hook)); }

void ConsoleStatusManager::onChanged(const console::ConsoleStatus& value) {
  log_->Debug("ConsoleStatus on changed.");
  // A status without a message is dropped before the swap, so the last good one stays in place and
  // the hook is not called.
  if (!value.msg) {
    log_->Error("failed to convert data to ConsoleStatusResponse");
    return;
  }
  state_.Swap(std::make_shared<const console::ConsoleStatus>(value));
  if (const auto hook = state_.GetHook(); hook && hook->OnChange) hook->OnChange(ConsoleStatusView(*value.msg));
}

// Callers get a usable view at any time; before the first status it wraps an empty message.
ConsoleStatusView ConsoleStatusManager::ConsoleStatus() const {
  const auto latest = state_.Latest();
  if (!latest || !latest->msg) return ConsoleStatusView();
  return ConsoleStatusView(*latest->msg);
}

// --- notifications ---

void NotificationManager::Notify(const std::string& key, std::string bytes) {
  (void)server_.Send(key, std::move(bytes));
}

// Notify discards the result of Send, so a failed result for one client does not keep the others
// from being served. Each client gets its own copy of the bytes.
void NotificationManager::NotifyAll(const std::string& bytes) {
  for (const auto& key : server_.Clients()) Notify(key, bytes);
}

std::vector<std::string> NotificationManager::Clients() const { return server_.Clients(); }

Result<std::string> NotificationManager::GetUserIDFromKey(const std::string& key) {
  // The key is built by the internal upgrader; its parser is the one rule.
  auto parsed = ParseWSKey(key);
  if (!parsed) return parsed.Err();
  return parsed.Value().first;
}

// A key that cannot be parsed belongs to no user, so the result is false and the parse error is
// dropped.
bool NotificationManager::KeyBelongsToUser(const std::string& user_id, const std::string& key) {
  const auto id = GetUserIDFromKey(key);
  return id && id.Value() == user_id;
}

}  // namespace tavri::framework::console
