/*
 * Simulates one audio device from adoption to firmware upgrade. An HTTP adoption request starts a
 * call-back socket to the console; the "adopt" request arriving there stores the controller and
 * opens the MQTT link, over which actions come in and reports go out. A Script can delay, refuse
 * or silence answers, and the journal notes what happened. These paths share the State under mu_,
 * so methods copy what they need, unlock, and then publish or close connections. Session and
 * generation numbers make late callbacks of a replaced connection fall away.
 */
#include "audio_device.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <array>
#include <map>
#include <thread>

#include "callback_client.hpp"
#include "fw_fetch.hpp"
#include "cert_bundle.hpp"
#include "mqtt_link.hpp"
#include "tls_identity.hpp"
#include "wire/dcpv4_message.hpp"

namespace tavri::tools::device_sim {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using wire::binme::Buffer;
using wire::binme::Content;

// Actions are a few hundred bytes; anything near this is junk or an attack.
constexpr std::size_t kMaxActionBytes = 1024 * 1024;
// The volume a device starts with and returns to whenever forgetAdoption runs.
constexpr int kDefaultVolume = 30;
// Used when the "adopt" request names no port or port 0; 1883 is the usual port for MQTT without
// TLS.
constexpr int kDefaultBrokerPort = 1883;

// Online states of the "online" event.
constexpr int kOnline = 1;
// Goes only into the will that linkUp hands to the broker; the device does not publish this status
// itself.
constexpr int kLastWill = 2;
constexpr int kRebooting = 3;
constexpr int kUpgrading = 4;
constexpr int kFactoryResetting = 5;

// Writes the six bytes as twelve digits without separators, so aa:bb:cc:00:01:02 becomes
// "AABBCC000102". The journal, the state directory, the MQTT client id and the topics use this
// form.
std::string upperHex(const wire::discovery::MacAddress& mac) {
  return fmt::format("{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", mac.bytes[0], mac.bytes[1],
                     mac.bytes[2], mac.bytes[3], mac.bytes[4], mac.bytes[5]);
}

// Compares secrets without leaking where they differ.
bool sameSecret(const std::string& a, const std::string& b) {
  // The sizes must be compared first, since CRYPTO_memcmp reads a.size() bytes from both. Its
  // running time does not depend on where the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Json emptyTrack() {
  return Json{{"title", ""}, {"artist", ""}, {"album", ""},
              {"length", 0}, {"current", 0}, {"cover_path", ""}};
}

// Returns a pointer into body, or null when the body is not a JSON object or lacks the key. The
// pointer must not outlive the body.
const Json* objectMember(const Content& body, const char* key) {
  const Json* json = std::get_if<Json>(&body);
  if (!json || !json->is_object()) return nullptr;
  return wire::FindMember(*json, key);
}

// A missing member and one of the wrong type both give nullopt, so an action can refuse either
// with one message. An empty text is still a value; callers that need more test for it.
std::optional<std::string> textMember(const Content& body, const char* key) {
  const Json* v = objectMember(body, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> boolMember(const Content& body, const char* key) {
  const Json* v = objectMember(body, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// What is wrong with a "set_groups" list, if anything. The device reports the
// list back as it was given, so a record the console could not read again is
// refused here rather than echoed.
std::optional<std::string> badGroupList(const Json& groups) {
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const Json& group = groups[i];
    if (!group.is_object()) return fmt::format("groups[{}] is not an object", i);
    // The error names the index and the key, as in "groups[2].name must be a text", and the first
    // problem found ends the check.
    for (const char* key : {"group_id", "name", "multicast_ip"}) {
      const Json* v = wire::FindMember(group, key);
      if (!v || !v->is_string()) return fmt::format("groups[{}].{} must be a text", i, key);
    }
    for (const char* key : {"multicast_port", "dev_count"}) {
      const Json* v = wire::FindMember(group, key);
      // The value must be a number, must convert to an integer and must not be negative; nullopt
      // stands for a failure of either of the first two.
      const auto n = v && v->is_number() ? wire::dcpv4::IntegerPart(*v) : std::nullopt;
      if (!n || *n < 0) return fmt::format("groups[{}].{} must be a number", i, key);
    }
    const Json* members = wire::FindMember(group, "dev_info");
    if (!members || members->is_null()) continue;  // a group without members
    if (!members->is_array()) return fmt::format("groups[{}].dev_info must be a list", i);
    for (const Json& member : *members) {
      if (!member.is_object()) return fmt::format("groups[{}].dev_info holds a non-object", i);
      for (const char* key : {"type", "mac", "name", "ip"}) {
        const Json* v = wire::FindMember(member, key);
        if (!v || !v->is_string()) {
          return fmt::format("groups[{}].dev_info[].{} must be a text", i, key);
        }
      }
    }
  }
  return std::nullopt;
}

Result<Buffer> encode(const wire::binme::Message& message) {
  return message.Build();
}

// A loggable view of a body: JSON as is, texts and bytes by size.
Json bodyView(const Content& body) {
  if (const Json* json = std::get_if<Json>(&body)) return *json;
  if (const auto* text = std::get_if<std::string>(&body)) {
    // Longer texts are cut to their first 256 bytes, which keeps one report from swelling the
    // journal.
    return Json{{"text", text->size() <= 256 ? *text : text->substr(0, 256)}};
  }
  return Json{{"bytes", std::get<Buffer>(body).size()}};
}

}  // namespace

// ---------------------------------------------------------------- script

Json Script::ToJson() const {
  Json out{{"adoptStatus", adopt_status},   {"adoptSilent", adopt_silent},
           {"adoptRefused", adopt_refused},
           {"callback", callback},          {"delayMs", delay_ms},
           {"actionsSilent", actions_silent}, {"fail", fail}};
  // null stands for "not set", and Patched takes null for this key as the order to unset it.
  out["rebootMs"] = reboot_ms ? Json(*reboot_ms) : Json();
  out["infoTickMs"] = info_tick_ms;
  out["groupsTickMs"] = groups_tick_ms;
  out["api"] = api;
  return out;
}

Result<Script> Script::Patched(const Json& patch) const {
  if (!patch.is_object()) return Error::New("a script is a JSON object");
  // Works on a copy and returns it, so an error halfway through the patch leaves the current
  // script untouched: a patch applies as a whole or not at all.
  Script s = *this;
  for (const auto& [key, value] : patch.items()) {
    if (key == "adoptStatus") {
      // 0 means that no status is forced and adoption requests are judged on their content.
      if (!value.is_number_unsigned() || (value.get<unsigned>() != 0 &&
                                          (value.get<unsigned>() < 100 || value.get<unsigned>() > 599))) {
        return Error::New("adoptStatus: 0 or an HTTP status from 100 to 599");
      }
      s.adopt_status = value.get<unsigned>();
    } else if (key == "adoptSilent" || key == "callback" || key == "actionsSilent" ||
               key == "adoptRefused") {
      // The four flags share this check; the chained conditional below picks which field receives
      // the value.
      if (!value.is_boolean()) return Errorf("{}: true or false", key);
      (key == "adoptSilent"    ? s.adopt_silent
       : key == "callback"     ? s.callback
       : key == "adoptRefused" ? s.adopt_refused
                               : s.actions_silent) = value.get<bool>();
    } else if (key == "delayMs" || key == "rebootMs") {
      // null returns the device to the reboot delay from the fleet options, which differs from 0,
      // a reboot with no added delay.
      if (key == "rebootMs" && value.is_null()) {
        s.reboot_ms.reset();
        continue;
      }
      // Read as 64 bits before the limit is applied, so a number beyond 32 bits cannot wrap into
      // the range. 600000 ms is ten minutes.
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 600000) {
        return Errorf("{}: milliseconds from 0 to 600000", key);
      }
      if (key == "delayMs") {
        s.delay_ms = value.get<std::uint32_t>();
      } else {
        s.reboot_ms = value.get<std::uint32_t>();
      }
    } else if (key == "infoTickMs" || key == "groupsTickMs") {
      // Below 10 ms a fleet would flood the broker rather than report.
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 600000 ||
          (value.get<std::uint64_t>() != 0 && value.get<std::uint64_t>() < 10)) {
        return Errorf("{}: 0, or milliseconds from 10 to 600000", key);
      }
      (key == "infoTickMs" ? s.info_tick_ms : s.groups_tick_ms) = value.get<std::uint32_t>();
    } else if (key == "fail") {
      if (!value.is_object()) return Error::New("fail: {\"<action>\": {\"errorCode\": N, \"error\": text}}");
      // Starts empty, so the patch replaces the whole table: actions it does not name stop
      // failing. "api" below works the other way and merges.
      Json fail = Json::object();
      for (const auto& [action, how] : value.items()) {
        if (how.is_null()) continue;  // null removes the entry
        // An entry without errorCode gets 1, so {"reboot": {}} is stored as errorCode 1 with the
        // text "scripted failure". An entry that is not an object leaves code null and is refused
        // by the next test.
        const Json code = how.is_object() ? how.value("errorCode", Json(1)) : Json();
        if (!code.is_number_integer() || code.get<std::int64_t>() == 0) {
          return Errorf("fail.{}: errorCode must be a non-zero integer", action);
        }
        fail[action] = Json{{"errorCode", code}, {"error", how.value("error", "scripted failure")}};
      }
      s.fail = std::move(fail);
    } else if (key == "api") {
      if (!value.is_object()) return Error::New("api: {\"<endpoint>\": {\"status\": N, \"times\": K}}");
      // Starts from the current table, so endpoints the patch leaves out keep their scripted
      // status, and null takes one out.
      Json api = s.api;
      for (const auto& [endpoint, how] : value.items()) {
        if (endpoint != "alarm-manager" && endpoint != "file-list" && endpoint != "talk-pa" &&
            endpoint != "upload" && endpoint != "cover") {
          return Errorf("api.{}: one of alarm-manager, file-list, talk-pa, upload, cover", endpoint);
        }
        if (how.is_null()) {
          api.erase(endpoint);
          continue;
        }
        // A bare number is short for a status without a limit: {"upload": 503} is stored as status
        // 503, times 0. scriptedStatus reads 0 as "until changed".
        const Json status = how.is_object() ? how.value("status", Json()) : how;
        const Json times = how.is_object() ? how.value("times", Json(0u)) : Json(0u);
        if (!status.is_number_unsigned() || status.get<unsigned>() < 100 || status.get<unsigned>() > 599 ||
            !times.is_number_unsigned()) {
          return Errorf("api.{}: a status from 100 to 599 (or {{status, times}})", endpoint);
        }
        api[endpoint] = Json{{"status", status}, {"times", times}};
      }
      s.api = std::move(api);
    } else {
      return Errorf("unknown script member {}", key);
    }
  }
  return s;
}

// ---------------------------------------------------------------- state

struct AudioDevice::State {
  // Once the device is running, the members of State are read and written with the device's mu_
  // held; infoReport, extraInfoReport and scriptedStatus leave the locking to their callers.
  Script script;
  // Set once by Stop and not cleared again. linkUp, startCallback and tick check it, so work
  // queued before the stop does not open a connection or report afterwards.
  bool stopped = false;

  bool adopted = false;
  std::string controller_uid;
  std::string controller_ip;
  int controller_port = 0;
  std::string login_user;
  std::string login_password;
  // Tells whether a controller has changed the login; credentials_set_by then holds "adopt" or
  // "set_cred", whichever did so last.
  bool credentials_changed = false;
  std::string credentials_set_by;
  bool certificates = false;
  std::string certificate_subject;

  std::shared_ptr<CallbackClient> callback;
  // Raised for each new call-back client. Handlers carry the number they were made with and leave
  // the state alone once it no longer matches.
  std::uint64_t callback_session = 0;
  bool callback_connected = false;
  std::string callback_target;

  std::string broker;
  bool mqtt_connected = false;
  // Raised by both linkUp and linkDown, so events of an earlier MQTT link can be told from those
  // of the current one.
  std::uint64_t mqtt_generation = 0;
  bool rebooting = false;
  // The start of the reported uptime; reboot and factoryReset set it anew.
  std::chrono::steady_clock::time_point booted = std::chrono::steady_clock::now();

  int volume = kDefaultVolume;
  bool info_sync = false;
  std::string source = "streaming";
  bool playing = false;
  std::string player_action;
  bool locating = false;
  Json sound_test = Json::object();
  Json groups = Json::array();
  Json console_info = Json::object();
  Json track = emptyTrack();
  // Non-empty while a download runs, which is what makes infoReport say "downloading". upgrade
  // clears it whether the image is accepted or refused.
  std::string fw_url;
  std::string firmware;  // the running version: the profile's until an upgrade

  // The audio store (name -> bytes, in memory) and the last alarm and
  // talk-PA commands carried out.
  std::map<std::string, std::string> audio_files;
  Json alarm;    // {enable, filename, repeat, type} or null
  Json talk_pa;  // {enable, port} or null

  std::array<std::uint64_t, 2> tick_generation{};  // by Ticker
  std::uint64_t info_ticks = 0;    // "info" reports published by the ticker
  std::uint64_t groups_ticks = 0;  // "groups" reports published by the ticker

  // Responders of adoption requests kept unanswered on purpose.
  std::vector<Respond> held;

  // Puts the login, controller, player and group data back to their factory values. The script,
  // the running firmware version, the stored audio files and the connection counters are left as
  // they are. After construction the caller must hold mu_.
  void forgetAdoption(const FleetOptions& options) {
    adopted = false;
    controller_uid.clear();
    controller_ip.clear();
    controller_port = 0;
    login_user = options.factory_user;
    login_password = options.factory_password;
    credentials_changed = false;
    credentials_set_by.clear();
    certificates = false;
    certificate_subject.clear();
    broker.clear();
    volume = kDefaultVolume;
    info_sync = false;
    source = "streaming";
    playing = false;
    player_action.clear();
    locating = false;
    sound_test = Json::object();
    groups = Json::array();
    console_info = Json::object();
    track = emptyTrack();
    fw_url.clear();
  }
};

// Holds the MQTT link apart from State. op_mu is taken first, and mu_ or cur_mu under it one at a
// time; taking op_mu while holding either of those would break that order and could deadlock.
struct AudioDevice::Link {
  std::mutex op_mu;   // one connect or disconnect at a time
  std::mutex cur_mu;  // guards `current` only, so publishers never wait for a change
  std::shared_ptr<MqttLink> current;

  // Hands out an owning copy, so the link a publisher uses stays alive even if linkUp or linkDown
  // takes it out of current meanwhile.
  std::shared_ptr<MqttLink> get() {
    std::lock_guard lock(cur_mu);
    return current;
  }
};

// ---------------------------------------------------------------- life

std::shared_ptr<AudioDevice> AudioDevice::Create(toolkit::net::Runtime& runtime,
                                                 SimDeviceProfile profile, SimNetwork net,
                                                 const FleetOptions& options, Journal& journal,
                                                 SimLog log) {
  // The device must be owned by a shared_ptr: its handlers use weak_from_this and its posted jobs
  // shared_from_this, and neither works for an object without such an owner.
  return std::shared_ptr<AudioDevice>(
      new AudioDevice(runtime, std::move(profile), net, options, journal, std::move(log)));
}

// Members are initialised in the order the class declares them, whatever the order here. mac_ and
// ip_ read profile_, and dir_ and covers_ read mac_, so the declarations must keep that order.
AudioDevice::AudioDevice(toolkit::net::Runtime& runtime, SimDeviceProfile profile, SimNetwork net,
                         const FleetOptions& options, Journal& journal, SimLog log)
    : runtime_(runtime),
      profile_(std::move(profile)),
      options_(options),
      journal_(journal),
      log_(std::move(log)),
      mac_(upperHex(profile_.mac)),
      ip_(fmt::format("{}.{}.{}.{}", profile_.ip[0], profile_.ip[1], profile_.ip[2], profile_.ip[3])),
      dir_(options.state_dir / mac_),
      covers_(mac_),
      state_(std::make_unique<State>()),
      link_(std::make_unique<Link>()) {
  state_->forgetAdoption(options_);
  state_->firmware = profile_.firmware;
  // Discovery asks for the adoption state through this callback, which takes mu_; code that holds
  // mu_ must therefore not call into discovery in a way that runs it.
  discovery_ = std::make_unique<SimDevice>(runtime, profile_, net, log_, [this] {
    std::lock_guard lock(mu_);
    return SimAdoption{state_->adopted, state_->controller_uid};
  });
}

// Stop returns at once when it has already run, so an explicit Stop before destruction does no
// harm.
AudioDevice::~AudioDevice() {
  Stop();
}

// Brings up discovery, the upload endpoint and the adoption endpoint in turn; port 0 leaves the
// endpoint out. The first error ends the sequence, and what was started before it stays up until
// Stop.
Error AudioDevice::Start() {
  if (options_.discovery) {
    if (Error err = discovery_->Start()) return err;
  }
  if (options_.upload_port != 0) {
    // The device owns the server, and the server owns this handler. A shared_ptr in the handler
    // would close a cycle and keep the device alive for good.
    std::weak_ptr<AudioDevice> weak = weak_from_this();
    auto server = std::make_unique<HttpServer>(runtime_.Io(), [weak](HttpRequest request, Respond respond) {
      if (auto self = weak.lock()) self->onUploadRequest(request, std::move(respond));
    });
    // The server becomes a member only once it listens; one that fails here is dropped with the
    // local pointer.
    if (Error err = server->Listen(ip_, options_.upload_port)) {
      return Errorf("upload endpoint of {}: {}", profile_.hostname, err);
    }
    std::lock_guard lock(server_mu_);
    upload_server_ = std::move(server);
  }
  if (options_.adopt_port == 0) return {};
  return openAdoptEndpoint();
}

// Used by Start and again by refuseAdoption after the endpoint was closed. Each call makes a new
// server object, which replaces the previous one only when listening has succeeded.
Error AudioDevice::openAdoptEndpoint() {
  auto tls = SelfSignedServerContext(profile_.hostname);
  if (!tls) return Errorf("{}: {}", profile_.hostname, tls.Err());
  std::weak_ptr<AudioDevice> weak = weak_from_this();
  auto server = std::make_unique<HttpServer>(
      runtime_.Io(),
      [weak](HttpRequest request, Respond respond) {
        if (auto self = weak.lock()) self->onAdoptRequest(request, std::move(respond));
      },
      *tls);
  if (Error err = server->Listen(ip_, options_.adopt_port)) {
    return Errorf("adoption endpoint of {}: {}", profile_.hostname, err);
  }
  std::lock_guard lock(server_mu_);
  adopt_server_ = std::move(server);
  return {};
}

// Marks the device stopped first, so that a linkUp still in the queue finds the flag and gives up,
// then takes down discovery, the servers, the call-back socket and the MQTT link. The connections
// are closed after mu_ is released because their handlers take it too.
void AudioDevice::Stop() {
  std::shared_ptr<CallbackClient> callback;
  {
    std::lock_guard lock(mu_);
    if (state_->stopped) return;
    state_->stopped = true;
    callback = std::move(state_->callback);
    // Drops the responders of adoption requests left unanswered on purpose; nothing will answer
    // them now.
    state_->held.clear();
  }
  if (options_.discovery) discovery_->Stop();
  {
    std::lock_guard lock(server_mu_);
    if (adopt_server_) adopt_server_->Close();
    if (upload_server_) upload_server_->Close();
  }
  if (callback) callback->Close();
  linkDown(false);
}

// ---------------------------------------------------------------- helpers

void AudioDevice::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  // Even without a delay fn is posted and not run inside this call, so callers need not fear that
  // it meets a lock they hold.
  if (delay.count() <= 0) {
    asio::post(runtime_.Io(), std::move(fn));
    return;
  }
  // The handler holds the timer that will call it. Without that capture the timer would be
  // destroyed when this function returns, which cancels the wait.
  auto timer = std::make_shared<asio::steady_timer>(runtime_.Io(), delay);
  timer->async_wait([timer, fn = std::move(fn)](boost::system::error_code ec) {
    if (!ec) fn();
  });
}

void AudioDevice::note(const std::string& what, const std::string& name, Json detail) {
  journal_.Add(mac_, what, name, std::move(detail));
}

void AudioDevice::say(const std::string& text) const {
  // The log function may be empty, in which case nothing is written.
  if (log_) log_(fmt::format("{} ({}): {}", profile_.hostname, mac_, text));
}

// The caller holds mu_. "upgrade_status" is derived from fw_url, so it reads "downloading" from
// the moment "fw_upgrade" is accepted until upgrade clears the address.
Json AudioDevice::infoReport() const {
  return Json{{"locating", state_->locating},
              {"volume", state_->volume},
              {"source", state_->source},
              {"stream_playing", state_->playing},
              {"service", state_->playing ? "airplay" : ""},
              {"upgrade_status", state_->fw_url.empty() ? "" : "downloading"}};
}

Json AudioDevice::extraInfoReport() const {
  // Taken from the steady clock, so setting the system clock does not make the uptime jump. The
  // caller holds mu_, as for infoReport.
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now() - state_->booted)
                          .count();
  const std::string mac = profile_.mac.String();
  return Json{{"wifi_ip", ""},        {"eth_ip", ip_},
              {"wifi_mac", ""},       {"eth_mac", mac},
              {"outgoing_iface", "eth0"}, {"outgoing_ip", ip_},
              {"outgoing_mac", mac},  {"uptime", uptime},
              {"version", state_->firmware}, {"linked_ssid", ""},
              {"link_quality", 0},    {"platform", profile_.platform},
              {"model", profile_.model}};
}

namespace {

// Lower-case hex SHA-256, so tests can tell a file arrived byte for byte.
std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  // Each byte gives two digits, zero included, so the 32-byte digest is 64 characters long.
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace

// Builds the full picture under one lock, so the parts belong to the same moment. The login shows
// the user and who changed it, but not the password.
Json AudioDevice::View() const {
  std::lock_guard lock(mu_);
  const State& s = *state_;
  Json audioFiles = Json::array();
  for (const auto& [name, bytes] : s.audio_files) {
    audioFiles.push_back(Json{{"name", name}, {"size", bytes.size()}, {"sha256", sha256Hex(bytes)}});
  }
  // Stays null unless the device is adopted, so a reader can tell "no controller" from one with
  // empty fields.
  Json controller;
  if (s.adopted) {
    controller = Json{{"uid", s.controller_uid}, {"ip", s.controller_ip}, {"port", s.controller_port}};
  }
  return Json{
      {"mac", mac_},
      {"ip", ip_},
      {"hostname", profile_.hostname},
      {"platform", profile_.platform},
      {"model", profile_.model},
      {"firmware", s.firmware},
      {"systemId", profile_.system_id},
      {"adopted", s.adopted},
      {"controller", controller},
      {"login", Json{{"user", s.login_user},
                     {"credentialsChanged", s.credentials_changed},
                     {"changedBy", s.credentials_set_by}}},
      {"certificates", Json{{"kept", s.certificates}, {"clientSubject", s.certificate_subject}}},
      {"callback", Json{{"connected", s.callback_connected}, {"target", s.callback_target}}},
      {"mqtt", Json{{"connected", s.mqtt_connected}, {"broker", s.broker}}},
      {"rebooting", s.rebooting},
      {"volume", s.volume},
      {"infoSync", s.info_sync},
      {"source", s.source},
      {"playing", s.playing},
      {"playerAction", s.player_action},
      {"locating", s.locating},
      {"soundTest", s.sound_test},
      {"groups", s.groups},
      {"consoleInfo", s.console_info},
      {"track", s.track},
      {"fwUrl", s.fw_url},
      {"script", s.script.ToJson()},
      {"infoTicks", s.info_ticks},
      {"groupsTicks", s.groups_ticks},
      {"audioFiles", audioFiles},
      {"alarm", s.alarm},
      {"talkPa", s.talk_pa},
      {"covers", covers_.List()},
  };
}

// Stores the patched script and then carries out what a stored value alone would not change:
// running tickers and the open or closed adoption endpoint. Other settings take effect when the
// next request reads them.
Result<Json> AudioDevice::SetScript(const Json& patch) {
  Json out;
  bool info_changed = false;
  bool groups_changed = false;
  std::optional<bool> refuse;
  {
    std::lock_guard lock(mu_);
    auto next = state_->script.Patched(patch);
    if (!next) return next.Err();
    // The comparison must come before the new script is moved in. Only a changed period restarts a
    // ticker, so patching something else leaves its rhythm alone.
    info_changed = next->info_tick_ms != state_->script.info_tick_ms;
    groups_changed = next->groups_tick_ms != state_->script.groups_tick_ms;
    if (next->adopt_refused != state_->script.adopt_refused) refuse = next->adopt_refused;
    state_->script = std::move(*next);
    out = state_->script.ToJson();
  }
  // Called after the lock is released, because restartTicker takes mu_ itself.
  if (info_changed) restartTicker(Ticker::kInfo);
  if (groups_changed) restartTicker(Ticker::kGroups);
  if (refuse) {
    // A failed reopening is returned to the caller; the new script is already in force by then.
    if (Error err = refuseAdoption(*refuse)) return err;
  }
  return out;
}

// Refusing closes the listening server; accepting opens a new one on the same port. A device
// configured without an adoption port has nothing to open or close.
Error AudioDevice::refuseAdoption(bool refuse) {
  if (options_.adopt_port == 0) return {};
  if (refuse) {
    std::lock_guard lock(server_mu_);
    if (adopt_server_) adopt_server_->Close();
    note("adopt-endpoint", "closed");
    return {};
  }
  if (Error err = openAdoptEndpoint()) return err;
  note("adopt-endpoint", "open");
  return {};
}

void AudioDevice::restartTicker(Ticker which) {
  const auto slot = static_cast<std::size_t>(which);
  std::uint64_t generation = 0;
  std::chrono::milliseconds period{0};
  {
    std::lock_guard lock(mu_);
    // The new number ends the running chain of ticks: a tick still waiting finds that its
    // generation no longer matches and does not schedule another.
    generation = ++state_->tick_generation[slot];
    period = std::chrono::milliseconds(which == Ticker::kInfo ? state_->script.info_tick_ms
                                                              : state_->script.groups_tick_ms);
  }
  // Period 0 switches the ticker off; raising the generation above has already stopped the old
  // chain.
  if (period.count() == 0) return;
  std::weak_ptr<AudioDevice> weak = weak_from_this();
  after(period, [weak, which, generation, period] {
    if (auto self = weak.lock()) self->tick(which, generation, period);
  });
}

// Publishes one report and schedules the next with the same generation and period. While the
// broker is away nothing goes out, but the chain goes on and reporting resumes by itself.
void AudioDevice::tick(Ticker which, std::uint64_t generation, std::chrono::milliseconds period) {
  const auto slot = static_cast<std::size_t>(which);
  Json body;
  {
    std::lock_guard lock(mu_);
    if (state_->stopped || generation != state_->tick_generation[slot]) return;
    // Counted only when it can go out, so that every number is published.
    if (state_->mqtt_connected) {
      if (which == Ticker::kInfo) {
        const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        body = infoReport();
        // Overwrites "source" in the copy only, not in the state. The seventh report carries
        // something like "tick-7-1700000000000000", the count followed by microseconds since the
        // epoch, so a receiver can spot gaps and measure delay.
        body["source"] = fmt::format("tick-{}-{}", ++state_->info_ticks, now_us);
      } else {
        ++state_->groups_ticks;
        body = state_->groups;
      }
    }
  }
  // A null body means that the device was not connected. An empty group list is an array and not
  // null, so it is still published.
  if (!body.is_null()) publishEvent(which == Ticker::kInfo ? "info" : "groups", std::move(body));
  std::weak_ptr<AudioDevice> weak = weak_from_this();
  after(period, [weak, which, generation, period] {
    if (auto self = weak.lock()) self->tick(which, generation, period);
  });
}

// Returns the script to its defaults and undoes its lasting effects: held requests, tickers and a
// closed adoption endpoint.
Json AudioDevice::ResetScript() {
  std::vector<Respond> held;
  Json out;
  bool was_refused = false;
  {
    std::lock_guard lock(mu_);
    was_refused = state_->script.adopt_refused;
    state_->script = Script{};
    held.swap(state_->held);  // the held connections close as their responders go
    out = state_->script.ToJson();
  }
  // The default script has none: this ends running ones.
  restartTicker(Ticker::kInfo);
  restartTicker(Ticker::kGroups);
  // The endpoint needs opening only if the old script had closed it. An error can only be logged,
  // since the caller receives the script.
  if (was_refused) {
    if (Error err = refuseAdoption(false)) say("adoption endpoint: " + err.Text());
  }
  return out;
}

// ---------------------------------------------------------------- adoption endpoint

void AudioDevice::onAdoptRequest(const HttpRequest& request, Respond respond) {
  const std::string path = PathOf(request.target);
  // The audio API shares the adoption server, so a script that closes the adoption endpoint takes
  // these three paths away as well.
  if (path == "/api/public/alarm-manager") return onApiRequest("alarm-manager", request, std::move(respond));
  if (path == "/api/public/alarm_manager_file_list") return onApiRequest("file-list", request, std::move(respond));
  if (path == "/api/public/talk-pa") return onApiRequest("talk-pa", request, std::move(respond));
  if (path != "/api/adopt" && path != "/api/re-adopt") {
    return respond(HttpResponse{404, R"({"error":"not found"})"});
  }
  if (request.method != "POST") {
    return respond(HttpResponse{405, R"({"error":"method not allowed"})"});
  }
  std::unique_lock lock(mu_);
  // A copy, so that one request is judged by one script even if SetScript changes it meanwhile.
  const Script script = state_->script;
  // Silence outranks the other script settings and does not look at the body. The stored responder
  // keeps the request open until Stop or ResetScript drops it.
  if (script.adopt_silent) {
    state_->held.push_back(std::move(respond));
    lock.unlock();
    note("adopt-request", path, Json{{"remote", request.remote}, {"answer", "silent"}});
    return;
  }
  // Journals the status at once and sends it after the scripted delay. It takes no lock itself,
  // and each path below releases mu_ before calling it.
  auto answer = [this, path, remote = request.remote, delay = script.delay_ms,
                 respond = std::move(respond)](unsigned status, Json body) {
    note("adopt-request", path, Json{{"remote", remote}, {"status", status}});
    after(std::chrono::milliseconds(delay),
          [respond, status, body = body.dump()] { respond(HttpResponse{status, body}); });
  };
  // A forced status is sent without reading the body, so even a valid login is turned away and no
  // call-back starts.
  if (script.adopt_status != 0) {
    lock.unlock();
    return answer(script.adopt_status, Json{{"error", "adoption refused"}});
  }
  const auto body = wire::ParseJson(request.body);
  if (!body || !body->is_object()) {
    lock.unlock();
    return answer(400, Json{{"error", "the body is not a JSON object"}});
  }
  const Json* user = wire::FindMember(*body, "username");
  const Json* password = wire::FindMember(*body, "password");
  const bool strings = user && user->is_string() && password && password->is_string();
  // The login in force right now. An empty stored user never matches, so a device without one
  // cannot be adopted by sending empty texts.
  const bool current = strings && !state_->login_user.empty() &&
                       sameSecret(user->get<std::string>(), state_->login_user) &&
                       sameSecret(password->get<std::string>(), state_->login_password);
  // A new controller takes over an adopted device through the re-adopt
  // endpoint with the factory login: it cannot know the password the
  // previous controller set.
  const bool takeover = strings && path == "/api/re-adopt" && !options_.factory_user.empty() &&
                        sameSecret(user->get<std::string>(), options_.factory_user) &&
                        sameSecret(password->get<std::string>(), options_.factory_password);
  const bool login_ok = current || takeover;
  // The login is judged by now, and the rest works on the request and the copied script alone.
  lock.unlock();
  if (!login_ok) return answer(401, Json{{"error", "invalid credentials"}});

  const Json* hosts = wire::FindMember(*body, "hosts");
  const Json* token = wire::FindMember(*body, "token");
  std::vector<std::string> entries;
  if (hosts && hosts->is_array()) {
    for (const auto& h : *hosts) {
      if (h.is_string()) entries.push_back(h.get<std::string>());
    }
  }
  if (!hosts || !hosts->is_array() || entries.size() != hosts->size() || !token ||
      !token->is_string() || token->get<std::string>().empty()) {
    return answer(400, Json{{"error", "hosts must be a list of texts and token a text"}});
  }
  answer(200, Json::object());
  if (!script.callback) {
    note("callback", "skipped", Json{{"reason", "scripted"}});
    return;
  }
  std::weak_ptr<AudioDevice> weak = weak_from_this();
  // Waits as long as the answer does, so a scripted delay also puts off the call-back.
  after(std::chrono::milliseconds(script.delay_ms),
        [weak, entries = std::move(entries), token = token->get<std::string>()]() mutable {
          if (auto self = weak.lock()) self->startCallback(std::move(entries), std::move(token));
        });
}

// ---------------------------------------------------------------- call-back socket

// ---------------------------------------------------------------- audio API

std::optional<unsigned> AudioDevice::scriptedStatus(const std::string& endpoint) {
  // The caller holds mu_. Using a status up changes the script: with times 3 the entry counts down
  // to 2, then 1, and is erased on the third request, while times 0 stays until a patch changes
  // it.
  Json& api = state_->script.api;
  auto it = api.find(endpoint);
  if (it == api.end()) return std::nullopt;
  const unsigned status = (*it)["status"].get<unsigned>();
  const std::uint64_t times = (*it)["times"].get<std::uint64_t>();
  if (times == 1) {
    api.erase(it);
  } else if (times > 1) {
    (*it)["times"] = times - 1;
  }
  return status;
}

// Serves the three audio API endpoints. A scripted status outside 200 to 299 answers without
// carrying out the command; one inside lets the command run and then replaces its status.
void AudioDevice::onApiRequest(const std::string& endpoint, const HttpRequest& request, Respond respond) {
  const std::string want = endpoint == "file-list" ? "GET" : "POST";
  // Tested before scriptedStatus, so a request with the wrong method does not use up a scripted
  // answer.
  if (request.method != want) return respond(HttpResponse{405, R"({"error":"method not allowed"})"});
  std::unique_lock lock(mu_);
  const auto scripted = scriptedStatus(endpoint);
  const std::uint32_t delay = state_->script.delay_ms;
  unsigned status = 200;
  Json answer = Json::object();
  Json detail{{"remote", request.remote}};
  if (scripted && (*scripted < 200 || *scripted > 299)) {
    status = *scripted;
    answer = Json{{"error", "scripted failure"}};
  } else if (endpoint == "file-list") {
    Json files = Json::array();
    for (const auto& [name, bytes] : state_->audio_files) files.push_back(name);
    answer = Json{{"file_count", files.size()}, {"files", files}};
  } else {
    const auto body = wire::ParseJson(request.body);
    // The journal gets the body parsed if possible, else as text, so a malformed command can still
    // be inspected.
    detail["body"] = body ? *body : Json(request.body);
    const Json* enable = body && body->is_object() ? wire::FindMember(*body, "enable") : nullptr;
    if (!enable || !enable->is_boolean()) {
      status = 400;
      answer = Json{{"error", "enable must be true or false"}};
    } else if (endpoint == "talk-pa") {
      const Json* port = wire::FindMember(*body, "port");
      // The number is read as 64 bits, so one such as 65616 is refused and not cut down to 80.
      if (!port || !port->is_number_unsigned() || port->get<std::uint64_t>() == 0 ||
          port->get<std::uint64_t>() > 65535) {
        status = 400;
        answer = Json{{"error", "port must be 1 to 65535"}};
      } else {
        state_->talk_pa = Json{{"enable", *enable}, {"port", *port}};
      }
    } else if (!enable->get<bool>()) {
      // Switching off needs no file name or repeat count, and replaces the previous alarm with
      // this single member.
      state_->alarm = Json{{"enable", false}};
    } else {
      const Json* file = wire::FindMember(*body, "filename");
      const Json* repeat = wire::FindMember(*body, "repeat");
      if (!file || !file->is_string() || !repeat || !repeat->is_number_integer()) {
        status = 400;
        answer = Json{{"error", "filename must be a text and repeat a number"}};
      } else if (!state_->audio_files.count(file->get<std::string>())) {
        status = 404;
        answer = Json{{"error", "audio file not found"}};
      } else {
        state_->alarm = *body;
      }
    }
  }
  // Reached with a scripted status in both cases; for a failure it repeats the value set above,
  // for a 2xx it overrides the 200.
  if (scripted) status = *scripted;
  lock.unlock();
  detail["status"] = status;
  note("api", endpoint, std::move(detail));
  after(std::chrono::milliseconds(delay), [respond = std::move(respond), status, body = answer.dump()] {
    // A 204 response carries no body, so the JSON text is left out for it.
    respond(HttpResponse{status, status == 204 ? std::string() : body});
  });
}

void AudioDevice::onUploadRequest(const HttpRequest& request, Respond respond) {
  // The upload port also serves cover images: a GET for any path but /upload.sh goes there, and
  // the remaining paths and methods are refused below.
  if (request.method == "GET" && PathOf(request.target) != "/upload.sh") {
    return onCoverRequest(request, std::move(respond));
  }
  if (PathOf(request.target) != "/upload.sh") {
    return respond(HttpResponse{404, "not found\n", "text/plain"});
  }
  if (request.method != "PUT") return respond(HttpResponse{405, "method not allowed\n", "text/plain"});
  // The whole query is the file name, percent-encoded.
  const std::string name = QueryText(request.target);
  std::unique_lock lock(mu_);
  // Read after the path and method checks, so only a real upload uses up a scripted answer.
  const auto scripted = scriptedStatus("upload");
  const std::uint32_t delay = state_->script.delay_ms;
  unsigned status = 200;
  std::string answer = "OK\n";
  if (scripted && (*scripted < 200 || *scripted > 299)) {
    status = *scripted;
    // The name must be a single path component: empty names, "." and "..", and names with a slash
    // get 400.
    answer = "scripted failure";
  } else if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    status = 400;
    answer = "bad file name";
  } else {
    // Uploading the same name again replaces the stored bytes. Scripted failures and bad names do
    // not come this far, so the store keeps what it had.
    state_->audio_files[name] = request.body;
  }
  if (scripted) status = *scripted;
  lock.unlock();
  note("api", "upload",
       Json{{"remote", request.remote}, {"file", name}, {"size", request.body.size()}, {"status", status}});
  after(std::chrono::milliseconds(delay), [respond = std::move(respond), status, answer] {
    respond(HttpResponse{status, answer, "text/plain"});
  });
}

void AudioDevice::onCoverRequest(const HttpRequest& request, Respond respond) {
  const std::string path = PathOf(request.target);
  std::optional<unsigned> scripted;
  std::uint32_t delay = 0;
  {
    std::lock_guard lock(mu_);
    // Counts the request against the script before the path is looked up, so an unknown cover uses
    // up a scripted answer too.
    scripted = scriptedStatus("cover");
    delay = state_->script.delay_ms;
  }
  HttpResponse answer{404, "not found\n", "text/plain"};
  if (scripted && (*scripted < 200 || *scripted > 299)) {
    answer = HttpResponse{*scripted, "scripted failure", "text/plain"};
  } else if (auto cover = covers_.Find(path)) {
    // A scripted 2xx replaces the status only for a cover that exists; an unknown path stays 404.
    // With 204 the bytes are dropped.
    answer = HttpResponse{scripted.value_or(200), std::move(cover->bytes), std::move(cover->content_type)};
    if (answer.status == 204) answer.body.clear();
  }
  note("cover", path,
       Json{{"remote", request.remote}, {"status", answer.status}, {"size", answer.body.size()}});
  after(std::chrono::milliseconds(delay), [respond = std::move(respond), answer = std::move(answer)] {
    respond(answer);
  });
}

void AudioDevice::startCallback(std::vector<std::string> hosts, std::string token) {
  std::vector<CallbackTarget> targets;
  for (const auto& entry : hosts) {
    auto target = ParseHostEntry(entry);
    if (!target) {
      note("callback", "refused", Json{{"entry", entry}, {"reason", "not ip:port/path"}});
      continue;
    }
    // The override replaces the host before the loopback test, so an entry with an outside address
    // can still be used when callback_host is a loopback one.
    if (!options_.callback_host.empty()) target->host = options_.callback_host;
    if (!target->host.starts_with("127.")) {
      note("callback", "refused", Json{{"entry", entry}, {"reason", "outside 127.0.0.0/8"}});
      say("refusing call-back to " + entry + ": devices stay in 127.0.0.0/8");
      continue;
    }
    targets.push_back(std::move(*target));
  }
  if (targets.empty()) {
    note("callback", "closed", Json{{"reason", "no usable console address"}});
    return;
  }

  std::shared_ptr<CallbackClient> previous;
  std::shared_ptr<CallbackClient> client;
  {
    std::lock_guard lock(mu_);
    if (state_->stopped) return;
    // From here on, handlers of the previous client hold an outdated number and can no longer
    // change the connection state.
    const std::uint64_t session = ++state_->callback_session;
    std::weak_ptr<AudioDevice> weak = weak_from_this();
    CallbackClient::Handlers handlers;
    handlers.connected = [weak, session](const CallbackTarget& t) {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mu_);
        if (self->state_->callback_session != session) return;
        self->state_->callback_connected = true;
        self->state_->callback_target = t.String();
      }
      self->note("callback", "connected", Json{{"target", t.String()}});
    };
    // Only writes to the journal, so unlike the other handlers it needs no session check.
    handlers.unreachable = [weak](const CallbackTarget& t, const std::string& why) {
      if (auto self = weak.lock()) {
        self->note("callback", "unreachable", Json{{"target", t.String()}, {"reason", why}});
      }
    };
    handlers.frame = [weak, session](std::vector<std::uint8_t> frame) {
      if (auto self = weak.lock()) self->onCallbackFrame(session, std::move(frame));
    };
    // The journal notes the end of each connection, but only the current session may clear the
    // connected flag; a late close of the old client must not hide that the new one is up.
    handlers.closed = [weak, session](const std::string& why) {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mu_);
        if (self->state_->callback_session == session) self->state_->callback_connected = false;
      }
      self->note("callback", "closed", Json{{"reason", why}});
    };
    client = std::make_shared<CallbackClient>(
        runtime_.Io(), CallbackIdentity{ip_, mac_, std::move(token), profile_.platform},
        std::move(targets), std::move(handlers));
    // The new client is in place before it starts, so a reply to its first frame finds it. The old
    // one is closed below without mu_, which its closed handler takes.
    previous = std::exchange(state_->callback, client);
    state_->callback_connected = false;
    state_->callback_target.clear();
  }
  if (previous) previous->Close();
  client->Start();
}

void AudioDevice::sendCallback(std::uint64_t session, std::vector<std::uint8_t> frame) {
  std::shared_ptr<CallbackClient> client;
  {
    std::lock_guard lock(mu_);
    // A reply that was delayed past a new adoption belongs to the old session and is dropped, not
    // sent to the new console connection.
    if (state_->callback_session != session) return;
    client = state_->callback;
  }
  if (client) client->Send(std::move(frame));
}

void AudioDevice::onCallbackFrame(std::uint64_t session, std::vector<std::uint8_t> frame) {
  auto message = wire::dcpv4::CreateMessage(frame);
  // Anything that is not a well-formed request is journalled with its size and gets no answer.
  if (!message || !message->Header() || message->Header()->Type() != wire::dcpv4::kTypeRequest) {
    note("ignored", "callback-frame", Json{{"bytes", frame.size()}});
    return;
  }
  wire::dcpv4::Request request(std::move(*message));
  const std::string action = request.Action();
  const std::string id = request.ID();
  std::uint32_t delay = 0;
  {
    std::lock_guard lock(mu_);
    delay = state_->script.delay_ms;
  }
  std::weak_ptr<AudioDevice> weak = weak_from_this();
  // Only the parts needed later are captured, together with a weak pointer, so a waiting request
  // does not keep the device alive.
  after(std::chrono::milliseconds(delay),
        [weak, session, id, action, body = request.Payload()] {
          if (auto self = weak.lock()) self->onCallbackRequest(session, id, action, body);
        });
}

void AudioDevice::onCallbackRequest(std::uint64_t session, const std::string& id,
                                    const std::string& action, const Content& body) {
  // Sends and journals the answer of a call-back request. Code 0 leaves the error headers out; the
  // result is an empty object in both cases. It captures this, so a copy used on another thread
  // needs a shared_ptr held beside it.
  auto reply = [this, session, id, action](std::int64_t code, const std::string& error) {
    auto response = wire::dcpv4::Response::New(id);
    if (code != 0) {
      response.SetHeader(wire::dcpv4::kKeyErrorCode, code);
      response.SetHeader(wire::dcpv4::kKeyError, error);
    }
    response.SetResult(Json::object());
    Json detail{{"id", id}, {"errorCode", code}};
    if (code != 0) detail["error"] = error;
    note("request", action, std::move(detail));
    auto bytes = encode(response.Message().Binme());
    if (bytes) sendCallback(session, std::move(*bytes));
  };

  Json fail;
  {
    std::lock_guard lock(mu_);
    // The same "fail" table serves MQTT actions. A scripted failure answers before the action is
    // looked at, so nothing changes in the state.
    if (auto it = state_->script.fail.find(action); it != state_->script.fail.end()) fail = *it;
  }
  if (!fail.is_null()) {
    return reply(fail["errorCode"].get<std::int64_t>(), fail["error"].get<std::string>());
  }

  if (action == "addCerts") {
    const Buffer* archive = std::get_if<Buffer>(&body);
    if (!archive) return reply(1, "the certificate bundle must be raw bytes");
    // Files: off the I/O threads.
    runtime_.Post([self = shared_from_this(), bytes = *archive, reply]() {
      auto written = UnpackBundle(bytes, self->dir_);
      if (!written) return reply(1, written.Err().Text());
      // A bundle may unpack without error and still lack a file, so the three names are looked up
      // on disk.
      for (const char* need : {kClientCert, kClientKey, kCaCert}) {
        if (!fs::exists(self->dir_ / need)) {
          return reply(1, fmt::format("the certificate bundle lacks {}", need));
        }
      }
      auto subject = CertificateSubject((self->dir_ / kClientCert).string());
      {
        std::lock_guard lock(self->mu_);
        // The certificates count as kept once the three files exist. A client certificate whose
        // subject cannot be read leaves the subject empty and still answers with code 1.
        self->state_->certificates = true;
        self->state_->certificate_subject = subject ? *subject : std::string();
      }
      reply(subject ? 0 : 1, subject ? std::string() : subject.Err().Text());
    });
    return;
  }

  if (action == "adopt") {
    // The uid is the only required member. The others are checked if present and fall back to
    // defaults, so a short request can adopt the device too.
    const auto uid = textMember(body, "controller_uid");
    if (!uid || uid->empty()) return reply(1, "controller_uid is missing");
    const auto ip = textMember(body, "controller_ip");
    const Json* port = objectMember(body, "controller_port");
    const auto ssh_user = textMember(body, "ssh_username");
    const auto ssh_password = textMember(body, "ssh_password");
    std::optional<std::int64_t> port_value;
    if (port) {
      // Range-checked as 64 bits before it becomes an int below. A missing port stays unset and is
      // stored as 0.
      port_value = wire::dcpv4::IntegerPart(*port);
      if (!port_value || *port_value < 0 || *port_value > 65535) {
        return reply(1, "controller_port is not a port");
      }
    }
    std::string broker;
    {
      std::lock_guard lock(mu_);
      State& s = *state_;
      s.adopted = true;
      s.controller_uid = *uid;
      s.controller_ip = ip.value_or("");
      s.controller_port = static_cast<int>(port_value.value_or(0));
      // Absent or empty login members keep the current login, so a controller cannot blank it by
      // accident.
      if (ssh_user && !ssh_user->empty()) s.login_user = *ssh_user;
      if (ssh_password && !ssh_password->empty()) s.login_password = *ssh_password;
      // Compares with the factory login, not with the previous one: an adoption that hands over
      // the factory values again does not count as a change.
      if (s.login_user != options_.factory_user ||
          !sameSecret(s.login_password, options_.factory_password)) {
        s.credentials_changed = true;
        s.credentials_set_by = "adopt";
      }
      if (!options_.mqtt_url.empty()) {
        broker = options_.mqtt_url;
      } else if (!s.controller_ip.empty()) {
        broker = fmt::format("tcp://{}:{}", s.controller_ip,
                             s.controller_port ? s.controller_port : kDefaultBrokerPort);
      }
      s.broker = broker;
    }
    // Queued before the MQTT link is opened, so the console is answered even when the broker is
    // refused later. The link work goes to the runtime because linkUp may have to wait for op_mu.
    reply(0, "");
    say("adopted by " + *uid);
    runtime_.Post([self = shared_from_this(), broker] { self->linkUp(broker); });
    return;
  }
  reply(1, "unknown action");
}

// ---------------------------------------------------------------- MQTT

void AudioDevice::linkUp(std::string broker) {
  // Closes the old link, checks that the device may connect, then builds and starts a new one.
  // Holding op_mu throughout keeps a second linkUp or a linkDown from stepping in between.
  std::lock_guard op(link_->op_mu);
  std::shared_ptr<MqttLink> old;
  {
    std::lock_guard cur(link_->cur_mu);
    // Taken out under cur_mu and closed after it is released, so publishers find no link for a
    // while but are not held up by the closing.
    old = std::move(link_->current);
  }
  if (old) old->Close(false);

  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // Checked after the old link is gone: a job queued before Stop or a factory reset ends here
    // with the device offline.
    if (state_->stopped || !state_->adopted) return;
    generation = ++state_->mqtt_generation;
    state_->mqtt_connected = false;
  }
  if (broker.empty()) {
    note("mqtt", "refused", Json{{"reason", "no broker address"}});
    return;
  }
  if (!IsLoopbackBroker(broker)) {
    note("mqtt", "refused", Json{{"broker", broker}, {"reason", "outside 127.0.0.0/8"}});
    say("refusing broker " + broker + ": devices stay in 127.0.0.0/8");
    return;
  }

  // The will is encoded before connecting because an MQTT client hands it over in its connect
  // request. The broker publishes it if the connection ends without a proper disconnect.
  auto will = wire::dcpv4::Event::New("online");
  will.SetPayload(Json{{"status", kLastWill}});
  auto will_bytes = encode(will.Message().Binme());
  MqttLinkOptions options;
  options.uri = broker;
  options.client_id = "device-sim-" + mac_;
  options.action_topic = fmt::format("{}/{}/action", profile_.platform, mac_);
  options.status_topic = fmt::format("{}/{}/status", profile_.platform, mac_);
  options.will = will_bytes ? std::move(*will_bytes) : Buffer();
  options.retry = options_.mqtt_retry;

  std::weak_ptr<AudioDevice> weak = weak_from_this();
  asio::io_context& io = runtime_.Io();
  MqttLinkHandlers handlers;
  // Paho's threads only hand over: the device's work runs on the I/O threads.
  handlers.connected = [weak, generation, &io] {
    asio::post(io, [weak, generation] {
      if (auto self = weak.lock()) self->onMqttConnected(generation);
    });
  };
  handlers.lost = [weak, generation, &io](const std::string& cause) {
    asio::post(io, [weak, generation, cause] {
      if (auto self = weak.lock()) self->onMqttLost(generation, cause);
    });
  };
  handlers.action = [weak, generation, &io](std::vector<std::uint8_t> payload) {
    asio::post(io, [weak, generation, payload = std::move(payload)]() mutable {
      if (auto self = weak.lock()) self->onAction(generation, std::move(payload));
    });
  };
  auto link = MqttLink::Create(std::move(options), std::move(handlers));
  if (!link) {
    note("mqtt", "refused", Json{{"broker", broker}, {"reason", link.Err().Text()}});
    return;
  }
  std::shared_ptr<MqttLink> fresh = std::move(*link);
  {
    std::lock_guard cur(link_->cur_mu);
    // Must come before Start: the connected handler leads to publishState, which fetches the link
    // from current.
    link_->current = fresh;
  }
  note("mqtt", "connecting", Json{{"broker", broker}});
  fresh->Start();
}

// Takes the link down and does not return until no publisher holds it. with_will is passed on to
// the link's Close and decides whether the journal says "dropped" or "closed".
void AudioDevice::linkDown(bool with_will) {
  std::lock_guard op(link_->op_mu);
  std::shared_ptr<MqttLink> old;
  {
    std::lock_guard cur(link_->cur_mu);
    old = std::move(link_->current);
  }
  {
    std::lock_guard lock(mu_);
    ++state_->mqtt_generation;  // late callbacks of the old link are ignored
    state_->mqtt_connected = false;
  }
  // The generation is raised even without a link, so connect or loss events still queued from an
  // earlier one are dropped.
  if (!old) return;
  old->Close(with_will);
  // A publisher may still hold it for a moment; the last owner must not be a
  // Paho thread, which cannot destroy its own client.
  while (old.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  old.reset();
  note("mqtt", with_will ? "dropped" : "closed");
}

void AudioDevice::onMqttConnected(std::uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    // Events pass through the I/O queue, so one may arrive after its link was replaced. Without
    // this test an old connect would mark the new link as up.
    if (generation != state_->mqtt_generation) return;
    state_->mqtt_connected = true;
  }
  note("mqtt", "connected");
  // Runs on each connect, so after a break the console gets a full set of reports and not just the
  // next change.
  publishState();
}

void AudioDevice::onMqttLost(std::uint64_t generation, const std::string& cause) {
  {
    std::lock_guard lock(mu_);
    if (generation != state_->mqtt_generation) return;
    state_->mqtt_connected = false;
  }
  note("mqtt", "lost", Json{{"reason", cause}});
}

// Encodes and hands over one message. Without a link the message is dropped silently, and an
// encoding error only reaches the log. It must be called without mu_, since a slow link would hold
// up the state.
void AudioDevice::publish(const wire::binme::Message& message) {
  auto bytes = encode(message);
  if (!bytes) {
    say("cannot encode a report: " + bytes.Err().Text());
    return;
  }
  if (auto link = link_->get()) link->Publish(std::move(*bytes));
}

void AudioDevice::publishEvent(const std::string& name, Content body) {
  auto event = wire::dcpv4::Event::New(name);
  event.SetPayload(std::move(body));
  publish(event.Message().Binme());
  // The journal entry is written whether or not a link took the message; it records what the
  // device reported, not what arrived.
  note("report", name, Json{{"body", bodyView(event.Payload())}});
}

void AudioDevice::publishState() {
  Json info;
  Json extra;
  Json track;
  Json groups;
  {
    // The four bodies are copied under one lock and therefore match; publishing then happens
    // without it.
    std::lock_guard lock(mu_);
    info = infoReport();
    extra = extraInfoReport();
    track = state_->track;
    groups = state_->groups;
  }
  // "online" goes first, so a console learns that the device is back before its details arrive.
  publishEvent("online", Json{{"status", kOnline}});
  publishEvent("info", std::move(info));
  publishEvent("extra_info", std::move(extra));
  publishEvent("metadata", std::move(track));
  publishEvent("groups", std::move(groups));
}

Error AudioDevice::Report(const std::string& name, Content body) {
  {
    std::lock_guard lock(mu_);
    if (!state_->mqtt_connected) return Error::New("not connected to the broker");
  }
  if (name == "metadata") {
    if (const Json* track = std::get_if<Json>(&body); track && track->is_object()) {
      std::lock_guard lock(mu_);
      // Kept in the state so that publishState repeats this track after the next reconnect. A body
      // that is not a JSON object is still published but not stored.
      state_->track = *track;
    }
  }
  publishEvent(name, std::move(body));
  return {};
}

// Cuts the MQTT connection and, if a time is given, comes back after it. The missing link is
// reported at once, while the cut itself is queued, because linkDown may wait for publishers.
Error AudioDevice::DropMqtt(std::optional<std::chrono::milliseconds> reconnect_after) {
  if (!link_->get()) return Error::New("no MQTT connection");
  runtime_.Post([self = shared_from_this(), reconnect_after] {
    self->linkDown(true);
    // Without a time the device stays offline until ConnectMqtt or something else that calls
    // linkUp.
    if (!reconnect_after) return;
    std::weak_ptr<AudioDevice> weak = self;
    self->after(*reconnect_after, [weak] {
      // The device may have been reset meanwhile; ConnectMqtt then returns "not adopted", and
      // there is no caller left to tell.
      if (auto again = weak.lock()) (void)again->ConnectMqtt();
    });
  });
  return {};
}

Error AudioDevice::ConnectMqtt() {
  std::string broker;
  {
    std::lock_guard lock(mu_);
    if (!state_->adopted) return Error::New("not adopted");
    broker = state_->broker;
  }
  // The broker is read now and the connecting is queued, so success here means only that an
  // attempt was scheduled.
  runtime_.Post([self = shared_from_this(), broker] { self->linkUp(broker); });
  return {};
}

// ---------------------------------------------------------------- actions

void AudioDevice::onAction(std::uint64_t generation, std::vector<std::uint8_t> payload) {
  std::uint32_t delay = 0;
  bool silent = false;
  {
    std::lock_guard lock(mu_);
    // Drops an action that reached the queue before its link was replaced or taken down; it is
    // neither answered nor journalled.
    if (generation != state_->mqtt_generation) return;
    delay = state_->script.delay_ms;
    silent = state_->script.actions_silent;
  }
  // Tested before parsing, so an oversized payload costs no decoding.
  if (payload.size() > kMaxActionBytes) {
    note("ignored", "oversized", Json{{"bytes", payload.size()}});
    return;
  }
  auto message = wire::dcpv4::CreateMessage(payload);
  if (!message || !message->Header()) {
    note("ignored", "malformed", Json{{"bytes", payload.size()}});
    return;
  }
  if (message->Header()->Type() != wire::dcpv4::kTypeRequest) {
    note("ignored", "not-a-request", Json{{"type", message->Header()->Type()}});
    return;
  }
  wire::dcpv4::Request request(std::move(*message));
  const std::string action = request.Action();
  const std::string id = request.ID();
  if (action.empty()) {
    note("ignored", "no-action", Json{{"id", id}});
    return;
  }
  // The silent script setting journals the action with "answered" false and stops here, so the
  // state does not change either.
  if (silent) {
    note("action", action, Json{{"id", id}, {"answered", false}});
    return;
  }
  std::weak_ptr<AudioDevice> weak = weak_from_this();
  after(std::chrono::milliseconds(delay), [weak, id, action, body = request.Payload()] {
    if (auto self = weak.lock()) self->runAction(id, action, body);
  });
}

// Carries out one action in fixed order: scripted failure or apply, then the response, then the
// follow-up. A scripted failure skips apply, so it has no follow-up.
void AudioDevice::runAction(const std::string& id, const std::string& action, const Content& body) {
  Json fail;
  {
    std::lock_guard lock(mu_);
    if (auto it = state_->script.fail.find(action); it != state_->script.fail.end()) fail = *it;
  }
  Outcome outcome;
  if (!fail.is_null()) {
    outcome.code = fail["errorCode"].get<std::int64_t>();
    outcome.error = fail["error"].get<std::string>();
  } else {
    outcome = apply(action, body);
  }
  respond(id, action, outcome);
  // Comes after the response because the follow-up may take the link down, as "reboot" does; the
  // answer has to be handed over first. It also runs without mu_, which these functions take
  // themselves.
  if (outcome.then) outcome.then();
}

void AudioDevice::respond(const std::string& id, const std::string& action, const Outcome& outcome) {
  auto response = wire::dcpv4::Response::New(id);
  if (outcome.code != 0) {
    response.SetHeader(wire::dcpv4::kKeyErrorCode, outcome.code);
    response.SetHeader(wire::dcpv4::kKeyError, outcome.error);
  }
  // The console reads the firmware version from this response by its name.
  if (action == "device_info") response.SetHeader(wire::dcpv4::kKeyName, action);
  // Set for failures as well; the result is then whatever Outcome holds by default.
  response.SetResult(outcome.result);
  publish(response.Message().Binme());
  Json detail{{"id", id}, {"errorCode", outcome.code}, {"answered", true}};
  if (outcome.code != 0) detail["error"] = outcome.error;
  note("action", action, std::move(detail));
}

// Checks the body, changes the state and returns the answer, all under mu_. Publishing is left to
// out.then, because publishing or locking again from in here would happen with the lock still
// held.
AudioDevice::Outcome AudioDevice::apply(const std::string& action, const Content& body) {
  Outcome out;
  // Returns the outcome with code 1 and the reason. Each use comes before the action's first
  // change to the state, so a refused action alters nothing.
  auto bad = [&out](std::string why) {
    out.code = 1;
    out.error = std::move(why);
    return out;
  };
  std::weak_ptr<AudioDevice> weak = weak_from_this();
  // Reads the state when it runs and not when the action was applied, so of two quick volume
  // changes both reports may show the second value.
  auto reportInfo = [weak] {
    if (auto self = weak.lock()) {
      Json info;
      {
        std::lock_guard lock(self->mu_);
        info = self->infoReport();
      }
      self->publishEvent("info", std::move(info));
    }
  };

  std::lock_guard lock(mu_);
  State& s = *state_;
  if (action == "set_volume") {
    const Json* volume = objectMember(body, "volume");
    const auto level = volume && volume->is_number() ? wire::dcpv4::IntegerPart(*volume) : std::nullopt;
    if (!level || *level < 0 || *level > 100) return bad("volume must be a number from 0 to 100");
    s.volume = static_cast<int>(*level);
    // The flag keeps its former value when the request leaves it out or sends another type.
    if (auto sync = boolMember(body, "info_sync")) s.info_sync = *sync;
    out.then = reportInfo;
  } else if (action == "set_audio_src") {
    auto source = textMember(body, "source");
    if (!source || source->empty()) return bad("source must be a text");
    s.source = *source;
    out.then = reportInfo;
  } else if (action == "set_player") {
    auto what = textMember(body, "action");
    if (!what || what->empty()) return bad("action must be a text");
    // Any non-empty verb is accepted and shown in the view, but only "play" and "pause" change the
    // playing flag.
    s.player_action = *what;
    if (*what == "play") s.playing = true;
    if (*what == "pause") s.playing = false;
    out.then = reportInfo;
  } else if (action == "locate") {
    auto enable = boolMember(body, "enable");
    if (!enable) return bad("enable must be true or false");
    s.locating = *enable;
    out.then = reportInfo;
  } else if (action == "set_sound_test") {
    auto position = textMember(body, "position");
    if (!position) return bad("position must be a text");
    // A missing "on" counts as off. The action has no follow-up report, so the change shows only
    // in the view.
    s.sound_test = Json{{"position", *position}, {"on", boolMember(body, "on").value_or(false)}};
  } else if (action == "set_info") {
    const Json* json = std::get_if<Json>(&body);
    if (!json || !json->is_object()) return bad("set_info takes an object");
    // Replaces what an earlier "set_info" stored; the two are not merged.
    s.console_info = *json;
  } else if (action == "set_groups") {
    const Json* json = std::get_if<Json>(&body);
    if (!json || !json->is_array()) return bad("set_groups takes a list");
    // The list is checked as a whole before it replaces the old one, so a single bad record leaves
    // the previous groups in place.
    if (auto why = badGroupList(*json)) return bad(*why);
    s.groups = *json;
    // The follow-up publishes this copy, so the report shows the list this request set even if
    // another one arrives in between.
    Json groups = s.groups;
    out.then = [weak, groups] {
      if (auto self = weak.lock()) self->publishEvent("groups", groups);
    };
  } else if (action == "set_cred") {
    auto password = textMember(body, "password");
    if (!password || password->empty()) return bad("password must be a non-empty text");
    s.login_password = *password;
    // Set without comparing, unlike "adopt": sending the same password again still counts as a
    // change. The user name stays.
    s.credentials_changed = true;
    s.credentials_set_by = "set_cred";
  } else if (action == "fw_upgrade") {
    auto url = textMember(body, "fw_url");
    if (!url || url->empty()) return bad("fw_url must be a text");
    s.fw_url = *url;
    // The answer only confirms that the upgrade was accepted. Its outcome follows later as an
    // "error" or "online" event.
    out.then = [weak, target = *url] {
      if (auto self = weak.lock()) self->upgrade(target);
    };
  } else if (action == "info") {
    // The report comes back in the response and is published as an event too, as with "extra_info"
    // and "groups" below.
    out.result = infoReport();
    out.then = reportInfo;
  } else if (action == "extra_info") {
    Json extra = extraInfoReport();
    out.result = extra;
    out.then = [weak, extra] {
      if (auto self = weak.lock()) self->publishEvent("extra_info", extra);
    };
  } else if (action == "groups") {
    out.result = s.groups;
    Json groups = s.groups;
    out.then = [weak, groups] {
      if (auto self = weak.lock()) self->publishEvent("groups", groups);
    };
  } else if (action == "device_info") {
    out.result = Json{{"type", profile_.platform},
                      {"mac", mac_},
                      {"version", s.firmware},
                      {"uptime", extraInfoReport()["uptime"]}};
  } else if (action == "reboot") {
    // The scripted time wins over the fleet default, even when it is 0.
    const auto offline =
        std::chrono::milliseconds(s.script.reboot_ms ? *s.script.reboot_ms
                                                     : options_.reboot_delay.count());
    out.then = [weak, offline] {
      if (auto self = weak.lock()) self->reboot(offline);
    };
  } else if (action == "factory_reset") {
    out.then = [weak] {
      if (auto self = weak.lock()) self->factoryReset();
    };
  } else {
    return bad("unknown action");
  }
  return out;
}

// Announces the reboot, closes both connections, waits for the given time and then links up again.
// Only MQTT comes back: the call-back socket opens again with the next adoption request.
void AudioDevice::reboot(std::chrono::milliseconds offline) {
  std::shared_ptr<CallbackClient> callback;
  {
    std::lock_guard lock(mu_);
    state_->rebooting = true;
    // Moving the client out leaves the member empty, so replies still waiting for their delay find
    // no client and are dropped.
    callback = std::move(state_->callback);
    state_->callback_connected = false;
  }
  note("state", "rebooting", Json{{"offlineMs", offline.count()}});
  // Published while the link is still up; linkDown below would leave nothing to carry it.
  publishEvent("online", Json{{"status", kRebooting}});
  if (callback) callback->Close();
  // linkDown can sleep while it waits for publishers, so it is queued on the runtime and does not
  // block the thread that runs the action.
  runtime_.Post([self = shared_from_this(), offline] {
    self->linkDown(false);
    std::weak_ptr<AudioDevice> weak = self;
    self->after(offline, [weak] {
      auto again = weak.lock();
      if (!again) return;
      std::string broker;
      {
        std::lock_guard lock(again->mu_);
        again->state_->rebooting = false;
        again->state_->booted = std::chrono::steady_clock::now();
        // Read after the wait, so an adoption during the reboot is respected. After a factory
        // reset the broker is empty and linkUp stops at its adoption check.
        broker = again->state_->broker;
      }
      again->note("state", "booted");
      again->runtime_.Post([again, broker] { again->linkUp(broker); });
    });
  });
}

// Announces the upgrade, fetches the image on a separate thread and ends in one of two ways: a
// refusal puts the device back online with its old version, a good image leads to a reboot into
// the new one.
void AudioDevice::upgrade(const std::string& url) {
  note("firmware", "downloading", Json{{"url", url}});
  publishEvent("online", Json{{"status", kUpgrading}});
  // The download blocks: it runs on a thread of its own, as a device's
  // upgrade runs beside its other work.
  std::thread([self = shared_from_this(), url] {
    // The thread is detached, so nobody joins it; the shared pointer it holds keeps the device
    // alive until the download is over.
    const FetchedImage image = FetchImage(url, self->profile_.platform);
    if (!image.ok) {
      {
        std::lock_guard lock(self->mu_);
        self->state_->fw_url.clear();
      }
      self->note("firmware", "refused", Json{{"error", image.error}, {"bytes", image.size}});
      self->say("firmware upgrade refused: " + image.error);
      // The error is reported before the device says that it is online again, so a console waiting
      // for the result sees the reason first. The id is left empty in this report.
      self->publishEvent("error", Json::array({Json{{"id", ""},
                                                    {"action", "fw_upgrade"},
                                                    {"error_msg", image.error},
                                                    {"error_code", 1}}}));
      self->publishEvent("online", Json{{"status", kOnline}});
      return;
    }
    std::chrono::milliseconds offline{0};
    {
      std::lock_guard lock(self->mu_);
      // Version and address change under one lock, so no report shows the new version while still
      // "downloading".
      self->state_->firmware = image.version;
      self->state_->fw_url.clear();
      offline = std::chrono::milliseconds(self->state_->script.reboot_ms ? *self->state_->script.reboot_ms
                                                                          : self->options_.reboot_delay.count());
    }
    self->note("firmware", "installed", Json{{"version", image.version}, {"bytes", image.size}});
    self->say("firmware upgraded to " + image.version);
    // Both the action and the upgrade share this path, so an upgrade shows the same offline time
    // and the same fresh uptime as a plain reboot.
    self->reboot(offline);
  }).detach();
}

// Returns the device to its unadopted state. The announcement goes out first, then the connections
// close, and only then are the adoption data and the files on disk dropped.
void AudioDevice::factoryReset() {
  std::shared_ptr<CallbackClient> callback;
  {
    std::lock_guard lock(mu_);
    callback = std::move(state_->callback);
    state_->callback_connected = false;
  }
  publishEvent("online", Json{{"status", kFactoryResetting}});
  if (callback) callback->Close();
  runtime_.Post([self = shared_from_this()] {
    // The link goes down before the state is cleared, so an action arriving over it fails the
    // generation check and cannot write into the fresh state.
    self->linkDown(false);
    {
      std::lock_guard lock(self->mu_);
      // Clears the adopted flag and the broker together, so a linkUp or ConnectMqtt that comes
      // later gives up until the device is adopted again.
      self->state_->forgetAdoption(self->options_);
      self->state_->booted = std::chrono::steady_clock::now();
    }
    std::error_code ec;
    // Removes the unpacked certificates. A device that never received any may have no directory,
    // which remove_all does not treat as an error; other errors land in ec and are ignored.
    fs::remove_all(self->dir_, ec);
    self->note("state", "factory-reset");
    self->say("factory reset: not adopted");
  });
}

}  // namespace tavri::tools::device_sim
