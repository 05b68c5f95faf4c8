#pragma once
// The device core: the business operations on devices behind the device API,
// the automatic-linking API and the device socket. It lists stored and
// discovered devices, starts adoptions and completes them when a device
// connects back, renames devices and changes their SSH password, sends device
// actions, and forgets devices together with their group memberships. It
// keeps no state of its own beyond the follow-up tasks of completed
// adoptions; every operation reads the database and the caches of the radar
// and the adoption state machine.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "business/analytics/repository.hpp"
#include "business/device/actions.hpp"
#include "business/device/device.hpp"
#include "business/device/radar.hpp"
#include "business/device/repository.hpp"
#include "business/devicestate/manager.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/database/db.hpp"
#include "toolkit/error.hpp"
#include "toolkit/http/message.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/net/runtime.hpp"
#include "toolkit/request_manager.hpp"

namespace tavri::business::device {

inline const Error ErrInvalidAdoptReq = Error::Sentinel("invalid adopt request");
inline const Error ErrAlreadyExists =
    Error::Wrapped(ErrInvalidAdoptReq.Text() + ": device already exists", ErrInvalidAdoptReq);
inline const Error ErrStandaloneForNonAutolink = Error::Wrapped(
    ErrInvalidAdoptReq.Text() + ": standalone flow not supported for non-autolink devices",
    ErrInvalidAdoptReq);
inline const Error ErrAuthFailure = Error::Sentinel("auth failure");
inline const Error ErrInvalidAutolinkToken =
    Error::Wrapped(ErrAuthFailure.Text() + ": autolink device token invalid", ErrAuthFailure);
inline const Error ErrInvalidJWT =
    Error::Wrapped(ErrAuthFailure.Text() + ": jwt validation", ErrAuthFailure);
inline const Error ErrInvalidAction = Error::Sentinel("invalid action");
inline const Error ErrInvalidActionReq = Error::Sentinel("action body failed validation");
inline const Error ErrNoUpdate = Error::Sentinel("no fw upgrade available");

// Where a server that asks TLS clients for certificates puts the DER
// certificates the peer presented (a std::vector<std::string> in
// Request::values, the peer's own first). The public server does not ask, so
// the list is normally absent.
inline constexpr char kPeerCertificatesValue[] = "tls.peer_certificates";

// The firmware check and upgrade of devices; the firmware subsystem fills it.
class FirmwareChecker {
 public:
  virtual ~FirmwareChecker() = default;
  // After an adoption: announces an optional update, upgrades a device below
  // the allowed minimum.
  virtual Error CheckAndUpgrade(const Device& d, MQTTService& service) = 0;
  // The device action "UPGRADE"; ErrNoUpdate when no newer release exists.
  virtual ActionResult Upgrade(Service& generic, const Device& d) = 0;
  // The update records of every stored device that has a newer release (a
  // JSON array of {device, latest_fw}).
  virtual Result<Json> Check() = 0;
};

// One element of an automatic-linking report. `element_info` is a JSON text
// of its own; it carries the device's identity and is never logged.
struct AutolinkElement {
  std::string ap_mac;
  std::string rssi;
  std::string mgmt_ip;
  std::string mac;
  std::string element_info;
  std::string sysid;
};

// The decoded `element_info` of an element.
struct ElementInfo {
  std::string FwVer;
  std::int64_t Uptime = 0;  // seconds
  std::string MacID;
  std::int64_t Adopted = 0;
  std::string CtrlID;
  std::string GUID;  // canonical UUID text, empty when absent or not a UUID
};
// Members are matched without regard to case; a member of the wrong type is
// left empty. nullopt when the text is not a JSON object.
std::optional<ElementInfo> DecodeElementInfo(std::string_view text);

// The canonical lower-case text of a UUID given as 36 characters with
// hyphens, 32 hex digits, in braces or as "urn:uuid:..."; nullopt otherwise.
std::optional<std::string> CanonicalUUID(std::string_view text);

// The twelve upper-case hex digits of a MAC given as such (any case) or
// with separators ("aa:bb:cc:dd:ee:ff"); nullopt for anything else.
std::optional<std::string> NormalizeMac(std::string_view mac);

// The SHA-256 digest of a DER certificate as upper-case hex pairs joined by
// ":" (95 characters).
Result<std::string> Fingerprint(std::string_view der);

struct CoreDeps {
  std::shared_ptr<toolkit::Logger> log;  // topic logger "device"
  Repo* devices = nullptr;               // required
  // Required: the transactions of a delete (group metadata and the
  // membership sent to the remaining members).
  toolkit::database::DB* db = nullptr;
  analytics::Repo* analytics = nullptr;    // null: no usage statistics row
  devicestate::Manager* states = nullptr;  // required
  FirmwareChecker* firmware = nullptr;     // null: no update is ever available
  // The console's name, time zone and the first address of its "eth0"
  // interface ("" when it has none); unset reads as "".
  std::function<std::string()> console_name;
  std::function<std::string()> timezone;
  std::function<std::string()> eth0_address;
  toolkit::net::Runtime* runtime = nullptr;  // required: the follow-up tasks
  toolkit::StartTimer timers;                // required: the follow-up delay
};

struct CoreOptions {
  // From a completed adoption to the console information and firmware check.
  std::chrono::milliseconds follow_up_delay = std::chrono::seconds(5);
  // The factory login of the device family, given to linked candidates.
  std::string default_username, default_password;
  const toolkit::Clock* clock = &toolkit::Clock::System();
};

class Core {
 public:
  Core(CoreDeps deps, CoreOptions options = {});
  // Cancels the follow-up tasks not yet started and waits for running ones.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Adoption is enabled when the state manager has a radar.
  bool AdoptionEnabled() const;

  Result<std::vector<Device>> FindAll();
  Result<std::vector<Device>> FindAllByState(const std::vector<State>& states);
  Result<Device> FindByMac(const std::string& mac);
  Result<Device> FindByID(const std::string& id);
  Result<DeviceWithGroups> FindByIDWithGroups(const std::string& id);
  // Empty without adoption.
  std::vector<NewDevice> DiscoveredDevices();
  std::vector<NewDevice> DiscoveredAutolinkDevices();

  // Starts the adoption of a discovered device.
  Error Create(const std::string& device_id, const std::string& name, const std::string& password,
               AdoptionType type);
  // Inserts a record waiting for a restore; refuses any other.
  Error InsertRecoveredDevice(const Device& d);
  // Renames the device and/or sets its SSH password (the device confirms
  // the password before it is stored).
  Result<Device> Update(const std::string& device_id, const std::string& name,
                        const std::string& password);
  // Sends the action named (any case) with its JSON body; the action id.
  Result<std::string> Action(std::string_view body, const std::string& device_id,
                             const std::string& action);
  // Removes the device from its groups, tells the remaining members, then
  // forgets the device (factory reset and row deleted).
  Error Delete(const std::string& device_id);

  // The completion of an adoption when the device `mac` (12 upper-case hex
  // digits) connects back with the request `req`: VerifyAdoption, then
  // CompleteAdoption.
  Error FinishAdoption(const std::string& mac, const toolkit::http::Request& req);
  // The checks of a call-back: the stored record, its token, and for a
  // linked device its address and platform. The record to complete.
  Result<Device> VerifyAdoption(const std::string& mac, const toolkit::http::Request& req);
  // Finalises the adoption of a verified record, schedules its follow-up
  // (console information, firmware check) and files its statistics row.
  Error CompleteAdoption(const Device& d);

  // One element of an automatic-linking report: a linked device becomes a
  // candidate of the radar.
  Error ProcessAutolinkElement(const AutolinkElement& e);
  // Ends the standalone link of a device now.
  void StopStandaloneWifiProbe(const std::string& device_id);
  // The firmware update records; an empty list without a checker.
  Result<Json> FWCheck();

  // Cancels the follow-up tasks not yet started and waits for running ones;
  // later completions schedule none. Idempotent.
  void Stop();

 private:
  struct Tasks;
  void scheduleFollowUp(const Device& d);
  void followUp(const Device& d);

  CoreDeps deps_;
  CoreOptions opt_;
  std::shared_ptr<Tasks> tasks_;
};

}  // namespace tavri::business::device
