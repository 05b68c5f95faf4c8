#pragma once
// Commands to adopted devices: each device operation is one action published
// on the device's action topic. Two layers: the generic service (reboot,
// locate, firmware, information, factory reset, credentials) and the
// application's service (volume, source, playback, sound test, groups,
// console information) that wraps it. Every slot can be replaced, so the
// adoption state machine can swap actions for refusals while a device is not
// ready.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "toolkit/clock.hpp"
#include "toolkit/error.hpp"
#include "toolkit/http/validate.hpp"
#include "wire/json_limits.hpp"

namespace tavri::business::device {

using Json = wire::Json;

inline const Error ErrActionServiceNotImplemented =
    Error::Sentinel("action service not implemented");
inline const Error ErrInvalidQoS = Error::Sentinel("invalid mqtt QoS byte, must be 0, 1, or 2");

// "%s/%s/%s": platform, MAC, "action" or "status".
std::string ActionTopic(std::string_view platform, std::string_view mac);
std::string StatusTopic(std::string_view platform, std::string_view mac);

// True for the platforms whose devices take actions ("TPL-PORT", "FEN").
bool HasActionService(std::string_view platform);

// The one QoS of an optional list: `fallback` for none, the value for one
// byte of 0, 1 or 2; ErrInvalidQoS for anything else.
Result<int> PickQoS(const std::vector<std::uint8_t>& qos, int fallback);

// What the action services publish through: the action name and its JSON
// payload on a topic, with the retained flag; an optional single QoS byte.
// Returns the action id that the device repeats in its response.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual Result<std::string> Publish(const std::string& topic, const std::string& action,
                                      bool retained, const Json& payload,
                                      const std::vector<std::uint8_t>& qos = {}) = 0;
};

using ActionResult = Result<std::string>;

class Service {
 public:
  using Action = std::function<ActionResult()>;
  using UpgradeAction = std::function<ActionResult(const std::string& url)>;
  using LocateAction = std::function<ActionResult(bool toggle)>;
  using CredentialsAction = std::function<ActionResult(const std::string& password)>;

  // One setter per slot; later calls of the operation use the new function.
  class Replacer {
   public:
    explicit Replacer(Service& s) : s_(&s) {}
    Replacer& Info(Action fn);
    Replacer& ExtraInfo(Action fn);
    Replacer& DevInfo(Action fn);
    Replacer& FactoryReset(Action fn);
    Replacer& Reboot(Action fn);
    Replacer& UpgradeFW(UpgradeAction fn);
    Replacer& Locate(LocateAction fn);
    Replacer& SetCredentials(CredentialsAction fn);

   private:
    Service* s_;
  };

  ActionResult Info() { return info_(); }
  ActionResult ExtraInfo() { return extra_info_(); }
  ActionResult DevInfo() { return dev_info_(); }
  ActionResult FactoryReset() { return factory_reset_(); }
  ActionResult Reboot() { return reboot_(); }
  ActionResult UpgradeFW(const std::string& url) { return upgrade_fw_(url); }
  ActionResult Locate(bool toggle) { return locate_(toggle); }
  ActionResult SetCredentials(const std::string& password) { return set_credentials_(password); }

  Replacer Replace() { return Replacer(*this); }
  const std::string& Topic() const { return topic_; }

 private:
  friend Service NewService(std::shared_ptr<Publisher> publisher, std::string_view platform,
                            std::string_view mac);

  std::shared_ptr<Publisher> publisher_;
  std::string topic_;
  Action info_, extra_info_, dev_info_, factory_reset_, reboot_;
  UpgradeAction upgrade_fw_;
  LocateAction locate_;
  CredentialsAction set_credentials_;
};

// The generic service of a device: its action topic and every slot filled
// with the default action. It cannot fail.
Service NewService(std::shared_ptr<Publisher> publisher, std::string_view platform,
                   std::string_view mac);

// One member device in a "set_groups" record.
struct MqttDevInfo {
  std::string type;
  std::string mac;
  std::string name;
  std::string ip;
};

// One group in a "set_groups" payload.
struct MqttGroup {
  std::string group_id;
  std::string name;
  std::string multicast_ip;
  std::int64_t multicast_port = 0;
  std::int64_t dev_count = 0;
  std::vector<MqttDevInfo> dev_info;

  Json ToJson() const;
};

// What "set_info" tells a device about the console it belongs to.
struct ConsoleInfo {
  std::string console_name;
  std::string console_ip;
  std::string timezone;
  std::string device_name;
};

class MQTTService {
 public:
  using VolumeAction = std::function<ActionResult(std::int64_t volume, bool sync)>;
  using TextAction = std::function<ActionResult(const std::string&)>;
  using GrouperAction = std::function<ActionResult(const std::vector<MqttGroup>& groups)>;
  using TestAction = std::function<ActionResult(const std::string& position, bool on)>;
  using SetInfoAction = std::function<ActionResult(const ConsoleInfo& info)>;

  class Replacer {
   public:
    explicit Replacer(MQTTService& s) : s_(&s) {}
    Replacer& Volume(VolumeAction fn);
    Replacer& AudioSource(TextAction fn);
    Replacer& Grouper(GrouperAction fn);
    Replacer& Playback(TextAction fn);
    Replacer& Test(TestAction fn);
    Replacer& GetGroups(Service::Action fn);
    Replacer& SetInfo(SetInfoAction fn);

   private:
    MQTTService* s_;
  };

  Service& Generic() { return generic_; }

  ActionResult Volume(std::int64_t volume, bool sync) { return volume_(volume, sync); }
  ActionResult AudioSource(const std::string& source) { return audio_source_(source); }
  ActionResult Grouper(const std::vector<MqttGroup>& groups) { return grouper_(groups); }
  ActionResult Playback(const std::string& control) { return playback_(control); }
  ActionResult Test(const std::string& position, bool on) { return test_(position, on); }
  ActionResult GetGroups() { return get_groups_(); }
  ActionResult SetInfo(const ConsoleInfo& info) { return set_info_(info); }

  Replacer Replace() { return Replacer(*this); }
  const std::string& Topic() const { return topic_; }

 private:
  friend Result<MQTTService> NewMQTTService(std::shared_ptr<Publisher> publisher,
                                            std::string_view platform, std::string_view mac,
                                            const toolkit::Clock& clock);

  Service generic_;
  std::shared_ptr<Publisher> publisher_;
  std::string topic_;
  VolumeAction volume_;
  TextAction audio_source_;
  GrouperAction grouper_;
  TextAction playback_;
  TestAction test_;
  Service::Action get_groups_;
  SetInfoAction set_info_;
};

// The application's service of a device of platform "TPL-PORT" or "FEN";
// any other platform is "action service not implemented for device type[P]".
// `clock` stamps the time that "set_info" sends.
Result<MQTTService> NewMQTTService(std::shared_ptr<Publisher> publisher, std::string_view platform,
                                   std::string_view mac,
                                   const toolkit::Clock& clock = toolkit::Clock::System());

// The action kinds of the REST API, by their codes.
enum class ActionKind : int {
  kReboot = 1,
  kLocate = 2,
  kVolume = 3,
  kSource = 4,
  kUpgrade = 5,
  kPlayback = 6,
  kTest = 7,
};

// The kind named (matched in upper case: "volume" is VOLUME); none otherwise.
std::optional<ActionKind> LookupActionKind(std::string_view name);
std::string_view ActionKindName(ActionKind kind);

// Action bodies. A number or flag that is "required" must be present (0 and
// false are values); see the optional members.
struct LocateBody {
  std::optional<bool> enable;
  static const toolkit::http::Schema<LocateBody>& Describe();
};
struct VolumeBody {
  std::optional<std::int64_t> volume;
  std::optional<bool> info_sync;
  static const toolkit::http::Schema<VolumeBody>& Describe();
};
struct SourceBody {
  std::string source;
  static const toolkit::http::Schema<SourceBody>& Describe();
};
struct PlaybackBody {
  std::string control;
  static const toolkit::http::Schema<PlaybackBody>& Describe();
};
struct TestBody {
  std::string position;
  bool on = false;
  static const toolkit::http::Schema<TestBody>& Describe();
};

using ActionBody =
    std::variant<std::monostate, LocateBody, VolumeBody, SourceBody, PlaybackBody, TestBody>;

// Decodes and validates the body of a kind that has one (REBOOT and UPGRADE
// have none: the body is not read). A decoding or validation error is
// returned unchanged, for the caller to wrap.
Result<ActionBody> BindActionBody(ActionKind kind, std::string_view body);

// Sends the operation of a bound REBOOT, LOCATE, VOLUME, SOURCE, PLAYBACK or
// TEST action (TEST with the position in upper case). UPGRADE goes through
// the firmware checker instead and is refused here.
ActionResult SendAction(MQTTService& service, ActionKind kind, const ActionBody& body);

}  // namespace tavri::business::device
