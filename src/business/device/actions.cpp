/*
 * Turns device operations into publishes on the device's action topic, and maps REST action names
 * and bodies onto those operations. NewService fills the generic slots with closures;
 * NewMQTTService wraps such a service, adds its own slots and shares one publisher between both
 * layers. A REST action goes through LookupActionKind for its kind, BindActionBody for the checked
 * body, and SendAction, which calls the matching slot. Since SendAction goes through the slots, a
 * function installed by a Replacer takes effect there too.
 */
#include "business/device/actions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

namespace tavri::business::device {

namespace {

// HasActionService compares against this list exactly, so "fen" in lower case is not a match.
constexpr std::array<std::string_view, 2> kActionPlatforms = {"TPL-PORT", "FEN"};

// The parts are joined as given: "FEN", "aa11" and "status" make "FEN/aa11/status". Nothing
// normalises the MAC, so two spellings of it give two different topics.
std::string topic(std::string_view platform, std::string_view mac, std::string_view kind) {
  return fmt::format("{}/{}/{}", platform, mac, kind);
}

// A slot's default: publish the action with its payload on the topic.
ActionResult publish(const std::shared_ptr<Publisher>& publisher, const std::string& topic,
                     const char* action, bool retained, const Json& payload) {
  // No QoS bytes are passed, so the publisher gets the empty default list and the choice of QoS
  // stays with it.
  return publisher->Publish(topic, action, retained, payload);
}

// The characters pass through unsigned char because std::toupper is undefined for negative values,
// which plain char can hold for bytes above 127.
std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

struct KindName {
  ActionKind kind;
  std::string_view name;
};
// Read in both directions, by name and by kind. The names must stay in upper case, because
// LookupActionKind raises its input before comparing.
constexpr std::array<KindName, 7> kKinds = {{
    {ActionKind::kReboot, "REBOOT"},
    {ActionKind::kLocate, "LOCATE"},
    {ActionKind::kVolume, "VOLUME"},
    {ActionKind::kSource, "SOURCE"},
    {ActionKind::kUpgrade, "UPGRADE"},
    {ActionKind::kPlayback, "PLAYBACK"},
    {ActionKind::kTest, "TEST"},
}};

// Decodes into a fresh record of type T, which must be one of the alternatives of ActionBody. On
// an error the partly filled record is dropped and only the error is returned.
template <class T>
Result<ActionBody> bind(std::string_view body) {
  T record;
  if (Error err = toolkit::http::BindJson(body, record)) return err;
  return ActionBody(std::move(record));
}

}  // namespace

std::string ActionTopic(std::string_view platform, std::string_view mac) {
  return topic(platform, mac, "action");
}
std::string StatusTopic(std::string_view platform, std::string_view mac) {
  return topic(platform, mac, "status");
}

bool HasActionService(std::string_view platform) {
  return std::find(kActionPlatforms.begin(), kActionPlatforms.end(), platform) !=
         kActionPlatforms.end();
}

Result<int> PickQoS(const std::vector<std::uint8_t>& qos, int fallback) {
  // The fallback is returned as it is, without the range check that a supplied byte gets.
  if (qos.empty()) return fallback;
  // The empty list has already returned, so qos[0] exists here. {2} yields 2, while {3} and {0, 1}
  // are both refused.
  if (qos.size() > 1 || qos[0] > 2) return ErrInvalidQoS;
  return static_cast<int>(qos[0]);
}

// --- generic service -------------------------------------------------------

Service NewService(std::shared_ptr<Publisher> publisher, std::string_view platform,
                   std::string_view mac) {
  Service s;
  s.publisher_ = std::move(publisher);
  s.topic_ = ActionTopic(platform, mac);
  // The closures capture copies of the publisher pointer and the topic, not `s`: the service is
  // returned by value and may be copied or moved, so a captured reference to it would dangle.
  const auto pub = s.publisher_;
  const std::string t = s.topic_;
  // Makes the slots whose payload is an empty object. The action name is kept as a bare pointer,
  // so it must be a string literal or something else that outlives the service.
  const auto empty = [pub, t](const char* action) {
    return [pub, t, action] { return publish(pub, t, action, false, Json::object()); };
  };
  s.info_ = empty("info");
  s.extra_info_ = empty("extra_info");
  s.dev_info_ = empty("device_info");
  s.factory_reset_ = empty("factory_reset");
  s.reboot_ = empty("reboot");
  s.upgrade_fw_ = [pub, t](const std::string& url) {
    return publish(pub, t, "fw_upgrade", false, Json{{"fw_url", url}});
  };
  // Published retained: an MQTT broker keeps the last such message and delivers it to a device
  // that subscribes later. The other default actions of this layer are not retained.
  s.locate_ = [pub, t](bool toggle) {
    return publish(pub, t, "locate", true, Json{{"enable", toggle}});
  };
  s.set_credentials_ = [pub, t](const std::string& password) {
    return publish(pub, t, "set_cred", false, Json{{"password", password}});
  };
  return s;
}

// The setters overwrite a slot in the service and return the replacer, so calls can be chained.
// The replacer holds a plain pointer and must not outlive its service. An empty function would
// make the next call of that operation throw std::bad_function_call.
Service::Replacer& Service::Replacer::Info(Action fn) {
  s_->info_ = std::move(fn);
  return *this;
}
Service::Replacer& Service::Replacer::ExtraInfo(Action fn) {
  s_->extra_info_ = std::move(fn);
  return *this;
}
Service::Replacer& Service::Replacer::DevInfo(Action fn) {
  s_->dev_info_ = std::move(fn);
  return *this;
}
Service::Replacer& Service::Replacer::FactoryReset(Action fn) {
  s_->factory_reset_ = std::move(fn);
  return *this;
}
Service::Replacer& Service::Replacer::Reboot(Action fn) {
  s_->reboot_ = std::move(fn);
  return *this;
}
Service::Replacer& Service::Replacer::UpgradeFW(UpgradeAction fn) {
  s_->upgrade_fw_ = std::move(fn);
  return *this;
}
Service::Replacer& Service::Replacer::Locate(LocateAction fn) {
  s_->locate_ = std::move(fn);
  return *this;
}
Service::Replacer& Service::Replacer::SetCredentials(CredentialsAction fn) {
  s_->set_credentials_ = std::move(fn);
  return *this;
}

// --- application service ---------------------------------------------------

Json MqttGroup::ToJson() const {
  // Starting from an explicit array makes a group without devices send [] rather than null.
  Json devices = Json::array();
  for (const auto& d : dev_info) {
    devices.push_back(Json{{"type", d.type}, {"mac", d.mac}, {"name", d.name}, {"ip", d.ip}});
  }
  // dev_count comes from the field, not from the size of dev_info, so whoever fills the group
  // keeps the two in step.
  return Json{{"group_id", group_id},         {"name", name},
              {"multicast_ip", multicast_ip}, {"multicast_port", multicast_port},
              {"dev_count", dev_count},       {"dev_info", std::move(devices)}};
}

Result<MQTTService> NewMQTTService(std::shared_ptr<Publisher> publisher, std::string_view platform,
                                   std::string_view mac, const toolkit::Clock& clock) {
  MQTTService s;
  // The generic layer cannot fail; its failure would read
  // "creating generic mqtt service: <cause>".
  s.generic_ = NewService(publisher, platform, mac);
  // Moved only now, because NewService above needed its own copy of the pointer. Moving earlier
  // would leave the generic layer with a null publisher.
  s.publisher_ = std::move(publisher);
  s.topic_ = ActionTopic(platform, mac);
  const auto pub = s.publisher_;
  const std::string t = s.topic_;
  // Only the address is kept, so the clock must outlive the service and its copies.
  const toolkit::Clock* clk = &clock;
  // Volume and audio source are the retained actions of this layer, so a late subscriber still
  // receives the last setting.
  s.volume_ = [pub, t](std::int64_t volume, bool sync) {
    return publish(pub, t, "set_volume", true, Json{{"volume", volume}, {"info_sync", sync}});
  };
  s.audio_source_ = [pub, t](const std::string& source) {
    return publish(pub, t, "set_audio_src", true, Json{{"source", source}});
  };
  // The payload is the bare array of groups, not an object around it; an empty list of groups is
  // still published, as [].
  s.grouper_ = [pub, t](const std::vector<MqttGroup>& groups) {
    Json list = Json::array();
    for (const auto& g : groups) list.push_back(g.ToJson());
    return publish(pub, t, "set_groups", false, list);
  };
  s.playback_ = [pub, t](const std::string& control) {
    return publish(pub, t, "set_player", false, Json{{"action", control}});
  };
  s.test_ = [pub, t](const std::string& position, bool on) {
    return publish(pub, t, "set_sound_test", false, Json{{"position", position}, {"on", on}});
  };
  s.get_groups_ = [pub, t] { return publish(pub, t, "groups", false, Json::object()); };
  // The clock is read at each call, so the timestamp is the time of sending, not of construction.
  // The cast drops fractions: 1999 ms becomes 1 s.
  s.set_info_ = [pub, t, clk](const ConsoleInfo& info) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(clk->Now().time_since_epoch()).count();
    Json payload{{"console", Json{{"name", info.console_name}, {"ip", info.console_ip}}},
                 {"time", Json{{"timestamp", now}, {"timezone", info.timezone}}},
                 {"deviceName", info.device_name}};
    return publish(pub, t, "set_info", false, payload);
  };
  // Checked after the slots are filled, which is harmless in order because filling them publishes
  // nothing; on refusal the built service is discarded.
  if (!HasActionService(platform)) {
    return Errorf("{} for device type[{}]", ErrActionServiceNotImplemented, platform);
  }
  return s;
}

// Works like the generic replacer but reaches only this layer's slots. Those of the wrapped
// service are replaced through Generic().Replace().
MQTTService::Replacer& MQTTService::Replacer::Volume(VolumeAction fn) {
  s_->volume_ = std::move(fn);
  return *this;
}
MQTTService::Replacer& MQTTService::Replacer::AudioSource(TextAction fn) {
  s_->audio_source_ = std::move(fn);
  return *this;
}
MQTTService::Replacer& MQTTService::Replacer::Grouper(GrouperAction fn) {
  s_->grouper_ = std::move(fn);
  return *this;
}
MQTTService::Replacer& MQTTService::Replacer::Playback(TextAction fn) {
  s_->playback_ = std::move(fn);
  return *this;
}
MQTTService::Replacer& MQTTService::Replacer::Test(TestAction fn) {
  s_->test_ = std::move(fn);
  return *this;
}
MQTTService::Replacer& MQTTService::Replacer::GetGroups(Service::Action fn) {
  s_->get_groups_ = std::move(fn);
  return *this;
}
MQTTService::Replacer& MQTTService::Replacer::SetInfo(SetInfoAction fn) {
  s_->set_info_ = std::move(fn);
  return *this;
}

// --- REST action kinds -----------------------------------------------------

std::optional<ActionKind> LookupActionKind(std::string_view name) {
  // "Volume" and "volume" both become "VOLUME" and match. Surrounding spaces are not trimmed, so
  // they prevent a match.
  const std::string wanted = upper(name);
  for (const auto& k : kKinds) {
    if (k.name == wanted) return k.kind;
  }
  return std::nullopt;
}

std::string_view ActionKindName(ActionKind kind) {
  for (const auto& k : kKinds) {
    if (k.kind == kind) return k.name;
  }
  // A value outside the table gives an empty name instead of failing.
  return "";
}

// The schema is a function-local static: built once, on first use, with thread-safe
// initialisation, and the returned reference stays valid afterwards.
const toolkit::http::Schema<LocateBody>& LocateBody::Describe() {
  static const auto s = toolkit::http::Schema<LocateBody>("LocateBody")
                            .Field("Enable", "enable", &LocateBody::enable, "required");
  return s;
}
// The range is enforced only when a body is bound. Neither SendAction nor the default volume slot
// checks it again, so direct callers of Volume must keep to it themselves.
const toolkit::http::Schema<VolumeBody>& VolumeBody::Describe() {
  static const auto s =
      toolkit::http::Schema<VolumeBody>("VolumeBody")
          .Field("Volume", "volume", &VolumeBody::volume, "required,min=0,max=100")
          .Field("InfoSync", "info_sync", &VolumeBody::info_sync, "required");
  return s;
}
const toolkit::http::Schema<SourceBody>& SourceBody::Describe() {
  static const auto s = toolkit::http::Schema<SourceBody>("SourceBody")
                            .Field("Source", "source", &SourceBody::source,
                                   "required,oneof=streaming speakers lineIn");
  return s;
}
const toolkit::http::Schema<PlaybackBody>& PlaybackBody::Describe() {
  static const auto s = toolkit::http::Schema<PlaybackBody>("PlaybackBody")
                            .Field("Control", "control", &PlaybackBody::control,
                                   "required,oneof=play pause next prev");
  return s;
}
// Positions are listed here in lower case, and SendAction later sends "sub" as "SUB". `on` carries
// no rule, unlike the flags of the other bodies.
const toolkit::http::Schema<TestBody>& TestBody::Describe() {
  static const auto s =
      toolkit::http::Schema<TestBody>("TestBody")
          .Field("Position", "position", &TestBody::position, "required,oneof=l r sub")
          .Field("On", "on", &TestBody::on);
  return s;
}

Result<ActionBody> BindActionBody(ActionKind kind, std::string_view body) {
  switch (kind) {
    case ActionKind::kLocate:
      return bind<LocateBody>(body);
    case ActionKind::kVolume:
      return bind<VolumeBody>(body);
    case ActionKind::kSource:
      return bind<SourceBody>(body);
    case ActionKind::kPlayback:
      return bind<PlaybackBody>(body);
    case ActionKind::kTest:
      return bind<TestBody>(body);
    case ActionKind::kReboot:
    case ActionKind::kUpgrade:
      break;
  }
  // An empty body holds std::monostate, the first alternative, so REBOOT and UPGRADE bind
  // successfully whatever text came with them.
  return ActionBody{};
}

// The body must hold the alternative that belongs to the kind. If it does not, std::get_if yields
// null and the case falls out to the final error: VOLUME with a LocateBody gives "action VOLUME:
// body of another kind". REBOOT ignores its body.
ActionResult SendAction(MQTTService& service, ActionKind kind, const ActionBody& body) {
  switch (kind) {
    case ActionKind::kReboot:
      return service.Generic().Reboot();
    case ActionKind::kLocate:
      if (const auto* b = std::get_if<LocateBody>(&body))
        return service.Generic().Locate(b->enable.value_or(false));
      break;
    case ActionKind::kVolume:
      // The fallbacks matter only for a body built by hand, since binding refuses one that lacks a
      // required member.
      if (const auto* b = std::get_if<VolumeBody>(&body)) {
        return service.Volume(b->volume.value_or(0), b->info_sync.value_or(false));
      }
      break;
    case ActionKind::kSource:
      if (const auto* b = std::get_if<SourceBody>(&body)) return service.AudioSource(b->source);
      break;
    case ActionKind::kPlayback:
      if (const auto* b = std::get_if<PlaybackBody>(&body)) return service.Playback(b->control);
      break;
    case ActionKind::kTest:
      if (const auto* b = std::get_if<TestBody>(&body))
        return service.Test(upper(b->position), b->on);
      break;
    case ActionKind::kUpgrade:
      return Error::New("action UPGRADE is sent by the firmware checker");
  }
  return Errorf("action {}: body of another kind", ActionKindName(kind));
}

}  // namespace tavri::business::device
