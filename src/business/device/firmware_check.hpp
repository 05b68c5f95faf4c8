#pragma once
// The device firmware check: once a day (job "fwcheck"), once shortly after
// start and after each adoption, every stored device's running version is
// compared with the latest release allowed for its platform. Devices with a
// newer release are flagged in the console's device list and announced to
// the front end; devices below the configured minimum are told to upgrade.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "business/device/actions.hpp"
#include "business/device/core.hpp"
#include "business/device/device.hpp"
#include "business/device/repository.hpp"
#include "framework/console/device_list.hpp"
#include "framework/event/event_sink.hpp"
#include "framework/firmware/manager.hpp"
#include "toolkit/cron/mgr.hpp"
#include "toolkit/http/context.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::business::device {

inline constexpr char kFirmwareLogger[] = "firmware";
inline constexpr char kFWCheckJob[] = "fwcheck";

// One device with a newer release.
struct Updates {
  Device device;
  framework::firmware::SemVer LatestFW;
  bool needed = false;  // below the minimum: upgraded, not announced
};
// {"device": <API view>, "latest_fw": <release>}
nlohmann::ordered_json ToJson(const Updates& u);

// What the checker needs of the firmware manager.
class FirmwareReleases {
 public:
  virtual ~FirmwareReleases() = default;
  virtual Result<framework::firmware::Comparison> Compare(const std::string& device_version,
                                                          const std::string& platform) = 0;
  virtual Result<std::string> UpgradeFWRequest(const std::string& dl_path,
                                               const std::string& device_ip) = 0;
};

// The firmware manager as FirmwareReleases.
class ManagerReleases final : public FirmwareReleases {
 public:
  explicit ManagerReleases(framework::firmware::Manager& m) : m_(m) {}
  Result<framework::firmware::Comparison> Compare(const std::string& v,
                                                  const std::string& platform) override {
    return m_.Compare(v, platform);
  }
  Result<std::string> UpgradeFWRequest(const std::string& path, const std::string& ip) override {
    return m_.UpgradeFWRequest(path, ip);
  }

 private:
  framework::firmware::Manager& m_;
};

struct FWCheckerDeps {
  std::shared_ptr<toolkit::Logger> log;                 // topic "firmware"
  std::string check_cron;                               // `firmware.checkCron`
  FirmwareReleases* releases = nullptr;                 // required
  Repo* devices = nullptr;                              // required
  framework::console::VelmoDevList* devlist = nullptr;  // null: nothing flagged
  std::shared_ptr<Publisher> publisher;     // the MQTT client: action services of the daily check
  framework::EventSink* events = nullptr;   // null: nothing announced
  toolkit::cron::Mgr* scheduler = nullptr;  // null: no daily job
};

struct FWCheckerOptions {
  std::chrono::milliseconds first_run_delay =
      std::chrono::seconds(10);  // negative: no run after start
  std::chrono::milliseconds upgrade_pause = std::chrono::milliseconds(1500);
};

class FWChecker final : public FirmwareChecker {
 public:
  FWChecker(FWCheckerDeps deps, FWCheckerOptions options = {});
  // Ends the run after start (its pause is cut short); the job, which the
  // scheduler may still hold, does nothing afterwards.
  ~FWChecker() override;
  FWChecker(const FWChecker&) = delete;
  FWChecker& operator=(const FWChecker&) = delete;

  Error CheckAndUpgrade(const Device& d, MQTTService& service) override;
  ActionResult Upgrade(Service& generic, const Device& d) override;
  Result<Json> Check() override;

  // Every stored device with a newer release, in repository order.
  std::vector<Updates> Records();
  // The scheduled run: upgrade the connected devices below the minimum,
  // announce the others in one event.
  void dailyCheck();

  // Waits for a run in progress and disables later ones; idempotent.
  void Stop();

 private:
  void flag(const Device& d);
  ActionResult upgrade(Service& generic, const Device& d,
                       const framework::firmware::SemVer& latest);
  bool pause(std::chrono::milliseconds d);  // false when stopped

  friend std::unique_ptr<FWChecker> NewFWChecker(FWCheckerDeps deps, FWCheckerOptions options);

  FWCheckerDeps deps_;
  FWCheckerOptions opt_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread first_run_;
  // Shared with the scheduled job: runs hold its lock, Stop clears `self`.
  struct Life {
    std::mutex mu;
    FWChecker* self = nullptr;
  };
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
};

// The public route GET "/v1/firmware/{product}/{file}": a device fetches its
// image. Names outside [A-Za-z0-9._-] (or "." and "..") and products other
// than "FEN" and "TPL-PORT" answer 400; a file other than the one of the
// chosen release 404; a failed delivery 500 while nothing was sent yet. The
// answer may come later, when a download another device started has ended.
void UpgradeFW(framework::firmware::Manager& manager, toolkit::http::Context& c);

// Creates the checker and starts its schedule: the job "fwcheck" under
// `check_cron` and one run after `first_run_delay`.
std::unique_ptr<FWChecker> NewFWChecker(FWCheckerDeps deps, FWCheckerOptions options = {});

}  // namespace tavri::business::device
