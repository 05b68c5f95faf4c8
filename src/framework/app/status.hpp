#pragma once
// The status reported to the service manager ("READY=1", "STOPPING=1",
// "STATUS=<json>") and to the console.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "toolkit/error.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::framework {

class StatusManager {
 public:
  // Sends one notification; an empty function uses the service manager's socket.
  using Notifier = std::function<Error(const std::string& message)>;
  // Tells whether a notification socket is configured.
  using Available = std::function<bool()>;

  StatusManager(std::shared_ptr<toolkit::Logger> log, std::string version, Notifier notify = {},
                Available available = {});

  void SetReady();
  void SetRestoreBusy();
  void SetRestorePercentage(int percent);
  void SetRestoreReady();
  void SetStopping();
  // The status record as JSON.
  nlohmann::ordered_json Status() const;

 private:
  static std::int64_t nowMs();
  void report();
  void send(const std::string& message);

  std::shared_ptr<toolkit::Logger> log_;
  Notifier notify_;
  Available available_;
  mutable std::mutex mu_;  // every read and write of the record
  std::string version_;
  std::string controller_status_ = "BUSY";
  std::int64_t started_at_;
  std::optional<std::int64_t> ready_;
  std::int64_t timestamp_ = 0;
  std::optional<int> restore_percentage_;
};

}  // namespace tavri::framework
