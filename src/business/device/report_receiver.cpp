/*
 * Keeps the records of adopted devices in step with what the devices report over MQTT. Handle is
 * the entry: it finds the record by MAC, decodes the payload, drops stale messages and passes
 * events to handleEvent and responses to handleResponse. handleEvent picks a step by event name; a
 * step decodes the JSON body through ReportReader and, where the result differs from the record,
 * updates the record. Groups work the other way round: the stored membership is sent to a device
 * that disagrees. Errors travel up as return values and end in the log in Handle.
 */
#include "business/device/report_receiver.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "business/group/group.hpp"
#include "business/group/repository.hpp"
#include "toolkit/database/tx.hpp"
#include "toolkit/json.hpp"
#include "toolkit/quote.hpp"
#include "wire/firmware_version.hpp"

namespace tavri::business::device {

namespace {

namespace dcpv4 = wire::dcpv4;

// Reads the records of device reports. Members are found without regard to
// case; absent and null members keep their zero value; numbers going into
// integer fields lose their fraction; any other type mismatch fails.
class ReportReader {
 public:
  // The reader keeps a reference, so j has to outlive it.
  explicit ReportReader(const Json& j) : j_(j) {}

  // Returns the reader so that calls can be chained. After the first failure find returns null, so
  // the rest of the chain changes nothing and Err reports that first failure.
  ReportReader& Str(std::string_view key, std::string& out) {
    if (const Json* m = find(key)) {
      if (m->is_string()) {
        out = m->get<std::string>();
      } else {
        fail(key, "a string");
      }
    }
    return *this;
  }
  ReportReader& Int(std::string_view key, std::int64_t& out) {
    if (const Json* m = find(key)) {
      if (auto v = dcpv4::IntegerPart(*m)) {
        out = *v;
      } else {
        fail(key, "a number");
      }
    }
    return *this;
  }
  ReportReader& Bool(std::string_view key, bool& out) {
    if (const Json* m = find(key)) {
      if (m->is_boolean()) {
        out = m->get<bool>();
      } else {
        fail(key, "a boolean");
      }
    }
    return *this;
  }

  Error Err() const { return err_; }

 private:
  // Null stands for three cases the callers treat alike: an earlier error, an absent member and a
  // JSON null. In each the output keeps the value it had.
  const Json* find(std::string_view key) {
    if (err_) return nullptr;
    const Json* m = wire::FindMember(j_, key);
    return (m && !m->is_null()) ? m : nullptr;
  }
  void fail(std::string_view key, std::string_view want) {
    if (!err_) err_ = Errorf("member {} is not {}", key, want);
  }

  const Json& j_;
  Error err_;
};

Error wantObject(const Json& j) {
  if (j.is_object() || j.is_null()) return {};
  return Error::New("not a JSON object");
}

Error wantList(const Json& j) {
  if (j.is_array() || j.is_null()) return {};
  return Error::New("not a JSON list");
}

// Gives a record for the whole report: members the device left out are at their defaults, not at
// the stored values, and onInfo compares and stores the record as a whole.
Result<Info> decodeInfo(const Json& j) {
  if (Error e = wantObject(j)) return e;
  Info v;
  ReportReader r(j);
  r.Bool("locating", v.Locating)
      .Int("volume", v.Volume)
      .Str("source", v.Source)
      .Bool("stream_playing", v.StreamPlaying)
      .Str("service", v.Service)
      .Str("upgrade_status", v.UpgradeStatus);
  if (Error e = r.Err()) return e;
  return v;
}

Result<ExtraInfo> decodeExtraInfo(const Json& j) {
  if (Error e = wantObject(j)) return e;
  ExtraInfo v;
  ReportReader r(j);
  r.Str("wifi_ip", v.WifiIP)
      .Str("eth_ip", v.EthIP)
      .Str("wifi_mac", v.WifiMac)
      .Str("eth_mac", v.EthMac)
      .Str("outgoing_iface", v.OutgoingIFace)
      .Str("outgoing_ip", v.OutgoingIP)
      .Str("outgoing_mac", v.OutgoingMac)
      .Int("uptime", v.Uptime)
      .Str("version", v.Version)
      .Str("linked_ssid", v.LinkedSSID)
      .Int("link_quality", v.LinkQuality)
      .Str("platform", v.Platform)
      .Str("model", v.Model);
  if (Error e = r.Err()) return e;
  return v;
}

// Devices call the track's title "title"; the stored record calls it "song".
Result<Track> decodeTrack(const Json& j) {
  if (Error e = wantObject(j)) return e;
  Track v;
  ReportReader r(j);
  r.Str("title", v.Title)
      .Str("artist", v.Artist)
      .Str("album", v.Album)
      .Int("length", v.Length)
      .Int("current", v.Current)
      .Str("cover_path", v.CoverPath);
  if (Error e = r.Err()) return e;
  return v;
}

// Devices report group metadata with dev_count and dev_info.
Result<std::vector<group::Metadata>> decodeGroups(const Json& j) {
  if (Error e = wantList(j)) return e;
  std::vector<group::Metadata> out;
  // A null list counts as no groups, the same as an empty one, and onGroups compares it as such.
  if (j.is_null()) return out;
  for (const Json& item : j) {
    // One bad entry fails the whole list, so onGroups never compares a partial membership.
    if (Error e = wantObject(item)) return e;
    group::Metadata g;
    ReportReader r(item);
    r.Str("group_id", g.GroupID)
        .Str("name", g.Name)
        .Str("multicast_ip", g.MulticastIP)
        .Int("multicast_port", g.MulticastPort)
        .Int("dev_count", g.DeviceCount);
    if (Error e = r.Err()) return e;
    // An absent or null dev_info leaves the member list empty. The device count is taken from
    // dev_count as reported, not from the length of this list.
    const Json* devs = wire::FindMember(item, "dev_info");
    if (devs && !devs->is_null()) {
      if (!devs->is_array()) return Error::New("member dev_info is not a list");
      for (const Json& d : *devs) {
        if (Error e = wantObject(d)) return e;
        group::GroupDevInfo info;
        ReportReader dr(d);
        dr.Str("type", info.Type).Str("mac", info.Mac).Str("name", info.Name).Str("ip", info.IP);
        if (Error e = dr.Err()) return e;
        g.DeviceInfo.push_back(std::move(info));
      }
    }
    out.push_back(std::move(g));
  }
  return out;
}

struct ReportedError {
  std::string ID, Action, ErrorMsg;
  std::int64_t ErrorCode = 0;
};

Result<std::vector<ReportedError>> decodeErrors(const Json& j) {
  if (Error e = wantList(j)) return e;
  std::vector<ReportedError> out;
  if (j.is_null()) return out;
  for (const Json& item : j) {
    if (Error e = wantObject(item)) return e;
    ReportedError v;
    ReportReader r(item);
    r.Str("id", v.ID)
        .Str("action", v.Action)
        .Str("error_msg", v.ErrorMsg)
        .Int("error_code", v.ErrorCode);
    if (Error e = r.Err()) return e;
    out.push_back(std::move(v));
  }
  return out;
}

// An absent status gives 0, which MqttStateText shows as offline.
Result<std::int64_t> decodeOnline(const Json& j) {
  if (Error e = wantObject(j)) return e;
  std::int64_t status = 0;
  ReportReader r(j);
  r.Int("status", status);
  if (Error e = r.Err()) return e;
  return status;
}

// Payload of a device_info response. Version may update the stored firmware; the other members go
// to the log.
struct DevInfo {
  std::string Type, Mac, Version;
  std::int64_t Uptime = 0;
};

Result<DevInfo> decodeDevInfo(const Json& j) {
  if (Error e = wantObject(j)) return e;
  DevInfo v;
  ReportReader r(j);
  r.Str("type", v.Type).Str("mac", v.Mac).Str("version", v.Version).Int("uptime", v.Uptime);
  if (Error e = r.Err()) return e;
  return v;
}

// The body of a message as JSON; text and raw bytes are no report.
Result<const Json*> jsonBody(const dcpv4::Message& msg) {
  // The pointer leads into msg and is valid only as long as msg is.
  if (const Json* j = std::get_if<Json>(&msg.Body())) return j;
  return Error::New("body is not JSON");
}

template <class T>
Result<T> decodeBody(const dcpv4::Message& msg, Result<T> (*decode)(const Json&)) {
  auto body = jsonBody(msg);
  if (!body) return Errorf("decoding dcpv4 msg body: {}", body.Err());
  auto v = decode(**body);
  if (!v) return Errorf("decoding dcpv4 msg body: {}", v.Err());
  return v;
}

// Records in the form logs show them: {Field:value ...}.
std::string show(const Info& v) {
  return fmt::format(
      "{{Locating:{} Volume:{} Source:{} StreamPlaying:{} Service:{} UpgradeStatus:{}}}",
      v.Locating, v.Volume, v.Source, v.StreamPlaying, v.Service, v.UpgradeStatus);
}

std::string show(const ExtraInfo& v) {
  return fmt::format(
      "{{WifiIP:{} EthIP:{} WifiMac:{} EthMac:{} OutgoingIFace:{} OutgoingIP:{} OutgoingMac:{} "
      "Uptime:{} Version:{} LinkedSSID:{} LinkQuality:{} Platform:{} Model:{}}}",
      v.WifiIP, v.EthIP, v.WifiMac, v.EthMac, v.OutgoingIFace, v.OutgoingIP, v.OutgoingMac,
      v.Uptime, v.Version, v.LinkedSSID, v.LinkQuality, v.Platform, v.Model);
}

std::string show(const Track& v) {
  return fmt::format("{{Title:{} Artist:{} Album:{} Length:{} Current:{} CoverPath:{}}}", v.Title,
                     v.Artist, v.Album, v.Length, v.Current, v.CoverPath);
}

std::string show(const std::vector<group::Metadata>& groups) {
  std::string out = "[";
  for (const auto& g : groups) {
    // Longer than the opening bracket means an entry is already there, so a space goes between
    // entries and not before the first; an empty list shows as [].
    if (out.size() > 1) out += ' ';
    std::string devs = "[";
    for (const auto& d : g.DeviceInfo) {
      if (devs.size() > 1) devs += ' ';
      devs += fmt::format("{{Type:{} Mac:{} Name:{} IP:{}}}", d.Type, d.Mac, d.Name, d.IP);
    }
    devs += ']';
    out += fmt::format(
        "{{GroupID:{} Name:{} MulticastIP:{} MulticastPort:{} DeviceCount:{} DeviceInfo:{}}}",
        g.GroupID, g.Name, g.MulticastIP, g.MulticastPort, g.DeviceCount, devs);
  }
  return out + "]";
}

std::string show(const std::vector<ReportedError>& errors) {
  std::string out = "[";
  for (const auto& e : errors) {
    if (out.size() > 1) out += ' ';
    out += fmt::format("{{ID:{} Action:{} ErrorMsg:{} ErrorCode:{}}}", e.ID, e.Action, e.ErrorMsg,
                       e.ErrorCode);
  }
  return out + "]";
}

std::string show(const DevInfo& v) {
  return fmt::format("{{Type:{} Mac:{} Version:{} Uptime:{}}}", v.Type, v.Mac, v.Version, v.Uptime);
}

// A body for the logs: JSON as compact text, text quoted (so a device
// cannot start a log line of its own), bytes by their count.
std::string showBody(const wire::binme::Content& body) {
  if (const Json* j = std::get_if<Json>(&body)) return toolkit::json::Dump(*j);
  if (const std::string* s = std::get_if<std::string>(&body)) return Quote(*s);
  return fmt::format("<{} bytes>", std::get<wire::binme::Buffer>(body).size());
}

// The last element of a slash-separated path, the way track titles are
// compared: "" gives ".", only slashes give "/".
std::string pathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Trailing slashes are gone by now: "/music/One/" has become "/music/One", its last slash is at
  // index 6, and "One" remains.
  if (auto i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  if (p.empty()) return "/";
  return std::string(p);
}

// Now minus the uptime. An uptime outside 0..now (a confused device) is
// clamped, so the time stays representable.
Time bootTime(Time now, std::int64_t uptime) {
  // Kept at zero or above because std::clamp needs a lower bound that does not exceed the upper
  // one.
  const std::int64_t since_epoch = std::max<std::int64_t>(
      0, std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  // With now at 1000 s, an uptime of 300 gives 700; 5000 is cut to 1000 and gives the epoch; -5
  // counts as 0 and gives now.
  return now - std::chrono::seconds(std::clamp<std::int64_t>(uptime, 0, since_epoch));
}

}  // namespace

// onOnline logs this text before it judges the number, so an unknown one gets a text here instead
// of an error; DeviceStateOf rejects it afterwards.
std::string MqttStateText(std::int64_t state) {
  switch (state) {
    case 0:
      return "0 - offline";
    case 1:
      return "1 - online";
    case 2:
      return "2 - last will";
    case 3:
      return "3 - reboot";
    case 4:
      return "4 - upgrading";
    case 5:
      return "5 - factory resetting";
    default:
      return "unknown mqtt state";
  }
}

Result<State> DeviceStateOf(std::int64_t state) {
  // There is no default case: a number without an enumerator falls out of the switch to the error
  // below. Offline and last will both mean disconnected; onOnline tells them apart by the raw
  // status.
  switch (static_cast<MqttState>(state)) {
    case MqttState::kOffline:
    case MqttState::kLastWill:
      return State(kDisconnected);
    case MqttState::kOnline:
      return State(kConnected);
    case MqttState::kReboot:
      return State(kRestarting);
    case MqttState::kUpgrading:
      return State(kUpdating);
    case MqttState::kFactoryResetting:
      return State(kGettingReady);
  }
  return Errorf("unrecognized mqtt state: {}", state);
}

// Fills in a logger without sinks and the system clock, so the methods can use both unchecked. The
// unsubscribe, resolve, stats, album_art and publisher members may be empty and are tested before
// use; devices and db are not tested, so they must be set.
MsgAgent::MsgAgent(MsgAgentDeps deps) : deps_(std::move(deps)) {
  if (!deps_.log) {
    deps_.log = std::make_shared<toolkit::Logger>("mqtt", toolkit::Level::Panic,
                                                  std::vector<std::shared_ptr<toolkit::Sink>>{});
  }
  if (!deps_.clock) deps_.clock = &toolkit::Clock::System();
}

toolkit::mqtt::Handler MsgAgent::Handler(const std::string& mac) {
  // The handler holds its own copy of the MAC but a plain pointer to the agent, which must outlive
  // it.
  return [this, mac](const toolkit::mqtt::Message& m) { Handle(mac, m); };
}

StatusHandler MsgAgent::Dispatcher() {
  // Takes the same path as Handler, with the MAC given at each call instead of fixed; the agent
  // must outlive this one too.
  return [this](const std::string& mac, const toolkit::mqtt::Message& m) { Handle(mac, m); };
}

void MsgAgent::Handle(const std::string& mac, const toolkit::mqtt::Message& message) {
  auto& log = *deps_.log;
  // The steps receive the record as read here and compare the report with it to decide what to
  // write.
  auto dev = deps_.devices->FindByMac(mac);
  if (!dev) {
    if (Is(dev.Err(), ErrNotFound)) {
      log.Error("device not found {}", mac);
      // Without a record there is nothing to update, so the topic is given up. Other lookup errors
      // keep the subscription, since they do not show that the device is gone.
      if (deps_.unsubscribe) deps_.unsubscribe(mac, message.topic);
    } else {
      log.Error("{}", dev.Err().Text());
    }
    return;
  }

  auto msg = dcpv4::CreateMessage(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(message.payload.data()), message.payload.size()));
  // handleResponse and the lines below dereference Header() unchecked and rely on this test.
  if (!msg || !msg->Header()) {
    log.Debug("dropping status message from {}: no dcpv4 message", mac);
    return;
  }
  const std::string body = showBody(msg->Body());
  log.Debug("received dcpv4 message from {} with payload: {}", mac, body);
  const dcpv4::Header& h = *msg->Header();
  log.Info("msg header: {{ID:{} Type:{} Timestamp:{}}}", h.ID(), h.Type(), h.Timestamp());

  const std::int64_t created = UnixSeconds(dev->CreatedAt);
  // A message from before the record was created does not describe this adoption. Equal seconds
  // pass: with creation at 1000, a timestamp of 999 is dropped and 1000 is handled.
  if (h.Timestamp() < created) {
    log.Warn("ignoring message: timestamp[{}], is before device creation[{}]", h.Timestamp(),
             created);
    return;
  }

  if (h.Type() == dcpv4::kTypeEvent) {
    if (Error err = handleEvent(*dev, *msg)) log.Error("handling event: {}", Quote(err.Text()));
  } else if (h.Type() == dcpv4::kTypeResponse) {
    if (Error err = handleResponse(*dev, *msg)) {
      log.Error("handling status response: {}", Quote(err.Text()));
    }
  } else {
    log.Warn("received unimplemented msg type[{}] from device[{}] with body[{}]", h.Type(), mac,
             body);
  }
}

// Looks the name up in the table and calls the matching member function. Another event needs a row
// there and a method with the Step signature. The name has to match exactly, unlike the member
// names inside the body.
Error MsgAgent::handleEvent(const Device& d, const dcpv4::Message& msg) {
  const std::string name = dcpv4::Event(msg).Name();
  using Step = Error (MsgAgent::*)(const Device&, const Json&);
  static constexpr std::pair<std::string_view, Step> kEvents[] = {
      {"error", &MsgAgent::onError},          {"info", &MsgAgent::onInfo},
      {"extra_info", &MsgAgent::onExtraInfo}, {"online", &MsgAgent::onOnline},
      {"metadata", &MsgAgent::onMetadata},    {"groups", &MsgAgent::onGroups},
  };
  for (const auto& [event, step] : kEvents) {
    if (event != name) continue;
    // Read after the name has matched, so an unknown event is reported as such whatever its body
    // is.
    auto body = jsonBody(msg);
    if (!body) return Errorf("decoding dcpv4 msg body: {}", body.Err());
    return (this->*step)(d, **body);
  }
  return Errorf("unknown event: {}", name);
}

// Changes nothing in the record; the reported errors only go to the log.
Error MsgAgent::onError(const Device& d, const Json& body) {
  auto errors = decodeErrors(body);
  if (!errors) return Errorf("decoding dcpv4 msg body: {}", errors.Err());
  deps_.log->Info("event[error] from[{}]: {}", d.Mac, show(*errors));
  return {};
}

Error MsgAgent::onInfo(const Device& d, const Json& body) {
  auto info = decodeInfo(body);
  if (!info) return Errorf("decoding dcpv4 msg body: {}", info.Err());
  deps_.log->Info("event[info] from[{}]: {}", d.Mac, show(*info));
  // A copy, since d is const and the statistics below need the new values.
  Device current = d;
  if (*info != d.Info) {
    auto updated = deps_.devices->Update(d.ID, Changes{{"info", *info}});
    if (!updated) return Errorf("updating info event: {}", updated.Err());
    current.Info = *info;
    // The record returned by the repository is preferred, but one without an id is not used; the
    // copy with the new Info then stands in for it.
    if (!updated->ID.empty()) current = std::move(updated).Value();
  }
  // Statistics follow every report, changed or not.
  if (deps_.stats) {
    if (Error err = deps_.stats->RefreshDevice(current)) {
      return Errorf("syncing device analytics: {}", err);
    }
  }
  return {};
}

Error MsgAgent::onExtraInfo(const Device& d, const Json& body) {
  auto extra = decodeExtraInfo(body);
  if (!extra) return Errorf("decoding dcpv4 msg body: {}", extra.Err());
  deps_.log->Info("event[extra_info] from[{}]: {}", d.Mac, show(*extra));
  if (*extra == d.ExtraInfo) return {};
  Changes changes{{"extra_info", *extra}};
  auto fw = wire::fwparser::Parse(extra->Version);
  // The version is parsed before anything is written, so one that does not parse leaves extra_info
  // unsaved too.
  if (!fw) return Errorf("parsing dev_info fw: {}", fw.Err());
  if (*fw != d.Firmware) changes["firmware"] = *fw;
  // The device sends how long it has been running; the record keeps the moment it started.
  changes["boot_time"] = bootTime(deps_.clock->Now(), extra->Uptime);
  auto updated = deps_.devices->Update(d.ID, changes);
  if (!updated) return Errorf("updating extra_info event: {}", updated.Err());
  return {};
}

Error MsgAgent::onOnline(const Device& d, const Json& body) {
  auto status = decodeOnline(body);
  if (!status) return Errorf("decoding dcpv4 msg body: {}", status.Err());
  deps_.log->Info("event[online] from[{}]: {{Status:{}}}", d.Mac, MqttStateText(*status));
  auto state = DeviceStateOf(*status);
  if (!state) return state.Err();
  // A device that drops off while rebooting or upgrading keeps its state.
  if (*status == static_cast<int>(MqttState::kLastWill) &&
      (d.State == kUpdating || d.State == kRestarting)) {
    // Only the last will is ignored in these states; an explicit offline report still sets the
    // device to disconnected.
    deps_.log->Warn("ignoring lastwill due to dev status[{}]", d.State);
    return {};
  }
  if (*state == d.State) return {};
  if (*state == kConnected) {
    // Done before the state is saved: if a request fails, the stored state stays as it was, so the
    // next online report differs again and repeats the requests.
    if (Error err = HandleConnected(d)) return err;
  }
  auto updated = deps_.devices->Update(d.ID, Changes{{"state", *state}});
  if (!updated) return Errorf("updating device: {}", updated.Err());
  return {};
}

Error MsgAgent::onMetadata(const Device& d, const Json& body) {
  auto track = decodeTrack(body);
  if (!track) return Errorf("decoding dcpv4 msg body: {}", track.Err());
  deps_.log->Info("event[{}] from [{}]: {}", "metadata", d.Mac, show(*track));
  // Titles are compared by their last path element, so "/a/One.mp3" and "/b/One.mp3" count as the
  // same and fetch no new cover. The record is still updated below when the track itself differs.
  if (deps_.album_art && pathBase(track->Title) != pathBase(d.NowPlaying.Title)) {
    deps_.album_art->Retrieve(track->CoverPath, AlbumArtTrackID(track->Artist, track->Album), d.IP,
                              "80");
  }
  if (*track == d.NowPlaying) return {};
  auto updated = deps_.devices->Update(d.ID, Changes{{"now_playing", *track}});
  if (!updated) return Errorf("updating now_playing: {}", updated.Err());
  return {};
}

Error MsgAgent::onGroups(const Device& d, const Json& body) {
  // Decoded before the transaction begins, so a malformed report takes no lock.
  auto reported = decodeGroups(body);
  if (!reported) return Errorf("decoding dcpv4 msg body: {}", reported.Err());
  deps_.log->Info("event[{}] from [{}]: {}", "groups", d.Mac, show(*reported));

  // Compare and send under the device's row lock, like every sender of a
  // membership: a group change that commits meanwhile either waits for us or
  // is what we read, so the device never ends up with an older list.
  auto begun = deps_.db->Begin();
  if (!begun) return Errorf("retrieving devices's group meta: {}", begun.Err());
  toolkit::database::Transaction& tx = **begun;
  return toolkit::database::Execute(tx, deps_.log, [&]() -> Error {
    auto stored = group::LockedMembership(tx, d.ID);
    if (!stored) return Errorf("retrieving devices's group meta: {}", stored.Err());
    if (group::SameMembership(*reported, *stored)) return {};
    deps_.log->Info(
        "incongruence between device's reported group and in-system group settings, syncing "
        "device...");
    deps_.log->Debug("received groups: {}, indb groups: {}", show(*reported), show(*stored));
    auto svc = actionService(d);
    if (!svc) return Errorf("instantiating action service: {}", svc.Err());
    // The stored list wins: it is sent to the device, and the reported one is not saved. The call
    // sits inside the transaction so that the row lock is still held while sending.
    auto sent = svc->Grouper(group::ToSetGroups(*stored));
    if (!sent) return Errorf("syncing device's group membership: {}", sent.Err());
    return {};
  });
}

Error MsgAgent::handleResponse(const Device& d, const dcpv4::Message& msg) {
  deps_.log->Info("status response from {} with payload: {}", d.Mac, showBody(msg.Body()));
  const dcpv4::Header& h = *msg.Header();
  // Responses named device_info are dealt with here and do not reach resolve; the others go to it
  // with the id from their header. The extra may be missing or not a string, hence both tests.
  const Json* name = h.Extra(dcpv4::kKeyName);
  if (name && name->is_string() && name->get<std::string>() == "device_info") {
    auto info = decodeBody(msg, &decodeDevInfo);
    if (!info) return info.Err();
    deps_.log->Info("event[devivce_info] from[{}]: {}", d.Mac, show(*info));
    auto fw = wire::fwparser::Parse(info->Version);
    if (!fw) return Errorf("parsing dev_info fw: {}", fw.Err());
    if (*fw == d.Firmware) return {};
    auto updated = deps_.devices->Update(d.ID, Changes{{"firmware", *fw}});
    if (!updated) return Errorf("updating dev_info event: {}", updated.Err());
    return {};
  }
  // A failed action completes its entry too: the waiter reads the outcome.
  if (deps_.resolve) deps_.resolve(h.ID(), dcpv4::Response(msg));
  return {};
}

// Asks a device that has just come online for its info, extra info and groups, in this order; the
// first request that fails ends the sequence. Without a publisher it fails at once, and onOnline
// then leaves the state unsaved.
Error MsgAgent::HandleConnected(const Device& d) {
  auto svc = actionService(d);
  if (!svc) return Errorf("instantiating action service: {}", svc.Err());
  // The returned id is tested for an error and then dropped, so no answer is waited for here.
  if (auto id = svc->Generic().Info(); !id) {
    return Error::Wrapped(fmt::format("updating info: {}", Quote(id.Err().Text())), id.Err());
  }
  if (auto id = svc->Generic().ExtraInfo(); !id) return Errorf("updating extra_info: {}", id.Err());
  if (auto id = svc->GetGroups(); !id) return Errorf("updating groups: {}", id.Err());
  return {};
}

Result<MQTTService> MsgAgent::actionService(const Device& d) {
  if (!deps_.publisher) return Error::New("no action publisher");
  return NewMQTTService(deps_.publisher, d.Platform, d.Mac, *deps_.clock);
}

}  // namespace tavri::business::device
