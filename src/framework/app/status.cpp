/*
 * Holds the start, ready and restore state under one mutex and publishes it through sd_notify.
 * Each setter changes the record in a short locked block and then calls report, which stamps the
 * time, takes a snapshot through Status and sends it. The mutex is not recursive and Status locks
 * it itself, so setters and report must release it before they go on.
 */
#include "framework/app/status.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <cstring>

#include "toolkit/json.hpp"

namespace tavri::framework {

StatusManager::StatusManager(std::shared_ptr<toolkit::Logger> log, std::string version,
                             Notifier notify, Available available)
    : log_(std::move(log)),
      notify_(std::move(notify)),
      available_(std::move(available)),
      version_(std::move(version)),
      started_at_(nowMs()) {
  // The two defaults are filled in separately, so a caller may replace one and keep the other.
  if (!available_) {
    available_ = [] {
      const char* s = std::getenv("NOTIFY_SOCKET");
      return s && *s;
    };
  }
  if (!notify_) {
    notify_ = [](const std::string& message) -> Error {
      // The 0 leaves NOTIFY_SOCKET in the environment, so later messages still find it. Failures
      // come back as a negative errno, hence the sign change for strerror.
      int rc = sd_notify(0, message.c_str());
      if (rc < 0) return Error::New(std::strerror(-rc));
      return {};
    };
  }
}

std::int64_t StatusManager::nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

nlohmann::ordered_json StatusManager::Status() const {
  std::lock_guard lock(mu_);
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["startedAt"] = started_at_;
  if (ready_) info["ready"] = *ready_;
  // 0 means that nothing has been reported yet, and the member is then left out.
  if (timestamp_) info["timestamp"] = timestamp_;
  nlohmann::ordered_json s = nlohmann::ordered_json::object();
  s["isConfigured"] = true;
  s["version"] = version_;
  s["info"] = std::move(info);
  s["controllerStatus"] = controller_status_;
  if (restore_percentage_) s["restorePercentage"] = *restore_percentage_;
  return s;
}

void StatusManager::send(const std::string& message) {
  if (!available_()) {
    log_->Info("sd_notify not supported");
    return;
  }
  if (Error err = notify_(message)) log_->Error("send sd_notify failed: {}", err);
}

void StatusManager::report() {
  std::string text;
  {
    std::lock_guard lock(mu_);
    timestamp_ = nowMs();
  }
  // A record that cannot be written as JSON is logged and dropped; the exception does not reach
  // the setter's caller.
  try {
    text = toolkit::json::Dump(Status());
  } catch (const std::exception& e) {
    log_->Error("marshal status to json failed: {}", e.what());
    return;
  }
  send("STATUS=" + text);
}

void StatusManager::SetReady() {
  {
    std::lock_guard lock(mu_);
    ready_ = nowMs();
    controller_status_ = "READY";
  }
  send("READY=1");
  report();
}

void StatusManager::SetStopping() {
  {
    std::lock_guard lock(mu_);
    // Only "ready" disappears from the record; controller_status_ keeps its last value.
    ready_.reset();
  }
  send("STOPPING=1");
  report();
}

void StatusManager::SetRestoreBusy() {
  {
    std::lock_guard lock(mu_);
    controller_status_ = "BUSY";
    // 0 rather than empty, so that the percentage shows from the first report on.
    restore_percentage_ = 0;
  }
  report();
}

void StatusManager::SetRestorePercentage(int percent) {
  {
    std::lock_guard lock(mu_);
    restore_percentage_ = percent;
  }
  report();
}

void StatusManager::SetRestoreReady() {
  {
    std::lock_guard lock(mu_);
    controller_status_ = "READY";
    restore_percentage_.reset();
  }
  report();
}

}  // namespace tavri::framework
