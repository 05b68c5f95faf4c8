/*
 * Keeps the in-memory state of a simulated console core and turns incoming requests into answers.
 * IPC requests enter through Answer, which records them and lets dispatch read or change the info
 * body, users, tokens and device lists. The four HTTP methods record theirs and build a reply from
 * replies_ or cloud_status_, while the remaining methods read, patch or clear that same state. The
 * private dispatch and recordHttp expect mu_ to be held by their caller, because one thread cannot
 * lock a std::mutex twice.
 */
#include "sim_state.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <random>

#include "toolkit/uuid.hpp"

namespace tavri::tools::console_sim {
namespace {

// The one code dispatch gives for every refusal; the error text tells the cases apart. It must
// stay non-zero, since Answer takes 0 to mean success.
constexpr int kFailed = 1;
constexpr std::string_view kApplicationName = "tavri-play";

// A random secret-like value (firmware token, shared tokens, cloud auth):
// never a constant, so nothing built in can be mistaken for a real one.
std::string randomHex(std::size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  // Two digits per byte: randomHex(16) returns 32 characters.
  out.reserve(bytes * 2);
  for (std::size_t i = 0; i < bytes; ++i) {
    // Only the low eight bits are kept, so both halves index within kDigits: 0xa7 gives 10 and 7,
    // appended as "a7".
    const auto b = static_cast<unsigned>(rd() & 0xffu);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xfu]);
  }
  return out;
}

// How a received body shows in the records.
Json recorded(const wire::binme::Content& body) {
  // JSON bodies are recorded as they came and texts as JSON strings. Raw bytes leave only their
  // count, so a five-byte buffer shows as {"bytes": 5}.
  if (const auto* json = std::get_if<Json>(&body)) return *json;
  if (const auto* text = std::get_if<std::string>(&body)) return *text;
  return Json{{"bytes", std::get<wire::binme::Buffer>(body).size()}};
}

// An empty body becomes null, a parseable one its JSON value, anything else a plain string. The
// body "a" with its quotes and the bare body a therefore look the same in the records.
Json recordedHttp(const std::string& body) {
  if (body.empty()) return nullptr;
  if (auto json = wire::ParseJson(body)) return *json;
  return body;
}

// The body as a text: a text segment, or a JSON string.
std::optional<std::string> textOf(const wire::binme::Content& body) {
  if (const auto* text = std::get_if<std::string>(&body)) return *text;
  if (const auto* json = std::get_if<Json>(&body); json && json->is_string()) {
    return json->get<std::string>();
  }
  return std::nullopt;
}

// The pointer leads into body and lives no longer than it does. Null stands for a text, raw bytes
// or JSON of another kind, so callers must test it before reading members.
const Json* objectOf(const wire::binme::Content& body) {
  const auto* json = std::get_if<Json>(&body);
  return json && json->is_object() ? json : nullptr;
}

// A missing member and one of another type both come back as an empty string, which lets dispatch
// refuse absent, mistyped and empty values with one test.
std::string stringMember(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Describes a console that is already set up, with the reported address on eth0 next to the
// loopback interface. The two ids and the firmware token are drawn anew on each call; apart from
// the address, the rest is constant.
Json defaultInfo(const ReportedAddress& address) {
  // Shared by the top-level "mac" and the eth0 entry, so that the two agree.
  const std::string mac = "02:7a:76:c0:00:01";
  Json interfaces = Json::object();
  interfaces["lo"] = Json::array({Json{{"address", "127.0.0.1"},
                                       {"netmask", "255.0.0.0"},
                                       {"family", "IPv4"},
                                       {"mac", "00:00:00:00:00:00"},
                                       {"internal", true},
                                       {"cidr", "127.0.0.1/8"},
                                       {"scopeid", 0}}});
  interfaces["eth0"] = Json::array({Json{{"address", address.address},
                                         {"netmask", address.netmask},
                                         {"family", "IPv4"},
                                         {"mac", mac},
                                         {"internal", false},
                                         {"cidr", address.cidr},
                                         {"scopeid", 0}}});
  return Json{
      {"name", "Console Sim"},
      {"mac", mac},
      {"anonymous_device_id", toolkit::NewUUID()},
      {"deviceId", toolkit::NewUUID()},
      {"isInternalUser", false},
      {"hasInternet", true},
      {"isSetup", true},
      {"uptime", 86400.0},
      {"memory", {{"free", 2147483648LL}, {"total", 4294967296LL}, {"available", 3221225472LL}}},
      {"cpu", {{"currentload", 12.5}, {"temperature", 48.0}}},
      {"tstorage",
       {{"disks", Json::array({Json{{"healthy", "good"},
                                    {"model", "SIM-SSD-256"},
                                    {"poweronhrs", 1200},
                                    {"rpm", 0},
                                    {"sata", "sata3"},
                                    {"serial", "SIM0000001"},
                                    {"size", 256060514304LL},
                                    {"slot", 1},
                                    {"state", "normal"},
                                    {"temperature", 35},
                                    {"type", "SSD"}}})},
        {"space", Json::array({Json{{"device", "md3"},
                                    {"health", "health"},
                                    {"action", "none"},
                                    {"space_type", "single"},
                                    {"total_bytes", 250000000000LL},
                                    {"used_bytes", 12000000000LL},
                                    {"estimate", 0},
                                    {"progress", 0},
                                    {"reasons", Json::array()}}})}}},
      {"hardware",
       {{"sysid", 59925},
        {"name", "Console Sim"},
        {"shortname", "CSIM"},
        {"firmwareVersion", "4.0.6"},
        {"isTavrios", true},
        {"debianCodename", "bookworm"}}},
      {"network", {{"interfaces", interfaces}}},
      {"firmware", {{"token", randomHex(16)}, {"releaseChannel", "release"}}},
      {"features",
       {{"supportForm", true},
        {"notifications", true},
        {"deviceList",
         {{"partialUpdates", true}, {"autolinkDevices", false}, {"dcp4Events", true}}},
        {"mfa", true},
        {"sharedTokens", true},
        {"infoApis", {{"firmwareUpdate", true}}}}},
      {"timezone", "Etc/UTC"},
  };
}

// Builds a one-entry list that takes its id, name, type and firmware version from info. Reading a
// const Json with [] requires the key to exist, so a key dropped from defaultInfo must be dropped
// here too.
Json defaultConsoles(const Json& info, const ReportedAddress& address) {
  return Json::array({Json{
      {"deviceId", info["deviceId"]},
      {"velmoVersion", "4.0.6"},
      {"firmwareVersion", info["hardware"]["firmwareVersion"]},
      {"consoleType", info["hardware"]["shortname"]},
      {"consoleName", info["name"]},
      {"consoleState", "connected"},
      {"ip", address.address},
      {"directConnectDomain", ""},
      {"applications", Json::array({Json{{"name", kApplicationName},
                                         {"version", "0.1.0"},
                                         {"status", "ok"},
                                         {"state", "running"}}})},
      {"userPermissions", Json::object()},
  }});
}

// Picks the body in a fixed order: "raw", then "error", then the member belonging to the endpoint.
// {"status": 200, "result": "ok"} makes the cloud DM endpoint send {"Result":"ok"}. The message
// box has no member of its own, so without "raw" or "error" its body stays empty.
HttpReply replyFrom(Endpoint endpoint, const Json& config) {
  HttpReply reply;
  reply.status = config.value("status", 200u);
  if (auto raw = config.find("raw"); raw != config.end()) {
    // get throws if the value is not a text; SetReply refuses such a "raw" before it can be
    // stored.
    reply.body = raw->get<std::string>();
  } else if (auto error = config.find("error"); error != config.end()) {
    reply.body = error->dump();
  } else if (endpoint == Endpoint::kCloudDM) {
    reply.body = Json{{"Result", config.value("result", "")}}.dump();
  } else if (endpoint == Endpoint::kConsoleList) {
    reply.body = config.value("consoles", Json::array()).dump();
  }
  return reply;
}

}  // namespace

void Log(std::string_view line) {
  // One mutex for the whole process, so lines from different threads go out one after the other.
  static std::mutex mu;
  std::lock_guard lock(mu);
  // A string_view need not end in a null character, hence the explicit length.
  std::fprintf(stderr, "console-sim: %.*s\n", static_cast<int>(line.size()), line.data());
}

Result<ReportedAddress> ParseReportedAddress(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return Error::New("expected a.b.c.d/len");
  // Copied into a string because inet_pton needs a null-terminated text.
  const std::string host(text.substr(0, slash));
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return Error::New("not an IPv4 address: " + host);
  unsigned len = 0;
  const auto digits = text.substr(slash + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), len);
  // from_chars stops at the first character that is not a digit, so comparing end with the end of
  // the text is what refuses "24x". An empty length or "-1" already fails through ec.
  if (ec != std::errc() || end != digits.data() + digits.size() || len > 32) {
    return Error::New("prefix length must be 0 to 32");
  }
  // Shifting a 32-bit value by 32 is undefined, so length 0 has its own case. Length 24 shifts by
  // 8 and gives 0xffffff00; htonl then puts it in the network order that inet_ntop expects.
  const std::uint32_t mask = len == 0 ? 0 : ~std::uint32_t{0} << (32 - len);
  in_addr m{htonl(mask)};
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &m, buf, sizeof buf);
  return ReportedAddress{host, buf, std::string(text)};
}

// The deviceId drawn for info_ is copied into the console list and the cloud status, so the three
// start out equal. They are separate copies: a later PatchInfo changes info_ alone.
SimState::SimState(const ReportedAddress& address) : info_(defaultInfo(address)) {
  // Each Endpoint value gets an entry here. Reply reads the map with at(), which throws for a
  // missing key, so a new endpoint needs its default in this constructor.
  replies_[Endpoint::kCloudDM] = Json{{"status", 200}, {"result", "ok"}};
  replies_[Endpoint::kConsoleList] =
      Json{{"status", 200}, {"consoles", defaultConsoles(info_, address)}};
  replies_[Endpoint::kMessageBox] = Json{{"status", 200}};
  cloud_status_ =
      Json{{"deviceId", info_["deviceId"]}, {"deviceAuth", randomHex(24)}, {"env", "prod"}};
}

wire::dcpv4::Response SimState::Answer(const wire::dcpv4::Request& request) {
  const std::string action = request.Action();
  Outcome outcome;
  {
    // Recording and dispatching happen under one lock, so the records stand in the order in which
    // the requests took effect. Outcome owns its values, which is why the response can be built
    // after the lock is gone.
    std::lock_guard lock(mu_);
    requests_.push_back(
        Json{{"id", request.ID()}, {"action", action}, {"body", recorded(request.Payload())}});
    outcome = dispatch(action, request.Payload());
  }
  auto response = wire::dcpv4::Response::New(request.ID());
  if (outcome.error_code != 0) {
    response.SetHeader(wire::dcpv4::kKeyErrorCode, outcome.error_code);
    response.SetHeader(wire::dcpv4::kKeyError, outcome.error);
  } else {
    response.SetResult(std::move(outcome.result));
  }
  return response;
}

// Runs with mu_ held by Answer and must not call the public methods, which would lock it again.
// The actions are tried from top to bottom, and a result taken from the state is a copy, so later
// changes do not reach a response under way.
SimState::Outcome SimState::dispatch(const std::string& action, const wire::binme::Content& body) {
  auto failed = [](std::string text) { return Outcome{Json(), kFailed, std::move(text)}; };
  auto succeeded = [](wire::binme::Content result) { return Outcome{std::move(result), 0, {}}; };
  // The empty object answered by actions that have nothing to return.
  const Json done = Json::object();

  if (action == "info") return succeeded(info_);

  if (action == "getUserById") {
    const auto id = textOf(body);
    if (!id) return failed("user id must be a text");
    auto it = users_.find(*id);
    if (it == users_.end()) return failed("user not found");
    return succeeded(it->second);
  }

  // One action per e-mail topic ("sendSupportEmail", ...): all are accepted.
  if (action.size() > 9 && action.starts_with("send") && action.ends_with("Email"))
    return succeeded(done);

  if (action == "createSharedToken") {
    const Json* config = objectOf(body);
    if (!config) return failed("invalid shared token configuration");
    // 64 hex digits. The token is stored with its configuration before it is returned, so
    // revokeSharedToken can find it at once.
    std::string token = randomHex(32);
    tokens_.push_back(Json{{"token", token}, {"config", *config}});
    return succeeded(std::move(token));
  }

  if (action == "revokeSharedToken") {
    const Json* payload = objectOf(body);
    const std::string token = payload ? stringMember(*payload, "token") : std::string();
    auto it = std::find_if(tokens_.begin(), tokens_.end(),
                           [&](const Json& t) { return t["token"] == token; });
    // A missing or mistyped token arrives here as an empty string and is refused like an unknown
    // one. Revoking the same token twice fails the second time, since the first call erased it.
    if (token.empty() || it == tokens_.end()) return failed("token not found");
    tokens_.erase(it);
    return succeeded(done);
  }

  if (action == "updateApplicationDeviceList") {
    const Json* payload = objectOf(body);
    const std::string application = payload ? stringMember(*payload, "application") : "";
    const auto devices = payload ? payload->find("devices") : Json::const_iterator();
    // The empty-application test must stay first: application is empty whenever payload is null,
    // and the next test dereferences payload.
    if (application.empty() || devices == payload->end() || !devices->is_array()) {
      return failed("invalid payload: application and devices are required");
    }
    // The whole list is checked before anything is stored, so one bad device leaves the
    // application's list as it was.
    for (const Json& device : *devices) {
      if (!device.is_object() || stringMember(device, "mac").empty()) {
        return failed("invalid payload: every device needs a mac");
      }
    }
    // try_emplace keeps an existing list and otherwise starts an empty one. A request with no
    // devices thus still creates the application's entry.
    Json& list = devices_.try_emplace(application, Json::array()).first->second;
    for (const Json& device : *devices) {
      // Devices match by the exact text of their mac. A mac that occurs twice in one request is
      // added once, and its second occurrence updates that new entry.
      auto it = std::find_if(list.begin(), list.end(),
                             [&](const Json& d) { return d["mac"] == device["mac"]; });
      // Keys the caller left out keep their value, as with partial updates.
      if (it != list.end()) {
        // Only top-level keys are merged: {"mac": "m1", "name": "a"} updated with {"mac": "m1",
        // "ip": "x"} keeps its name, but a nested object is replaced whole.
        it->update(device);
      } else {
        list.push_back(device);
      }
    }
    return succeeded(done);
  }

  if (action == "removeApplicationDevice") {
    const Json* payload = objectOf(body);
    const std::string application = payload ? stringMember(*payload, "application") : "";
    const std::string mac = payload ? stringMember(*payload, "deviceMac") : "";
    if (application.empty() || mac.empty()) {
      return failed("invalid payload: application and deviceMac are required");
    }
    // An unknown application or mac is no error; the answer is the same as after a real removal.
    if (auto list = devices_.find(application); list != devices_.end()) {
      auto& items = list->second;
      items.erase(std::remove_if(items.begin(), items.end(),
                                 [&](const Json& d) { return d["mac"] == mac; }),
                  items.end());
    }
    return succeeded(done);
  }

  return failed("unknown action");
}

Json SimState::Info() const {
  std::lock_guard lock(mu_);
  return info_;
}

Json SimState::PatchInfo(const Json& patch) {
  std::lock_guard lock(mu_);
  // A null member in the patch deletes that key, nested objects merge member by member, and other
  // values replace what was there.
  info_.merge_patch(patch);
  return info_;
}

void SimState::SetUser(const std::string& id, Json user) {
  std::lock_guard lock(mu_);
  users_[id] = std::move(user);
}

bool SimState::RemoveUser(const std::string& id) {
  std::lock_guard lock(mu_);
  return users_.erase(id) > 0;
}

Json SimState::Users() const {
  std::lock_guard lock(mu_);
  Json out = Json::object();
  for (const auto& [id, user] : users_) out[id] = user;
  return out;
}

Json SimState::Tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

Json SimState::Devices(const std::string& application) const {
  std::lock_guard lock(mu_);
  auto it = devices_.find(application);
  // Looks up with find, so asking about an unknown application does not create an entry for it.
  return it == devices_.end() ? Json::array() : it->second;
}

Json SimState::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

Json SimState::HttpRequests() const {
  std::lock_guard lock(mu_);
  return http_requests_;
}

Json SimState::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

// Empties the three records in one step. Users, tokens, device lists and configured replies stay.
void SimState::ClearRecords() {
  std::lock_guard lock(mu_);
  requests_ = Json::array();
  http_requests_ = Json::array();
  messages_ = Json::array();
}

// The caller holds mu_. The GET endpoints pass an empty body, which is recorded as null.
void SimState::recordHttp(std::string_view method, const std::string& target,
                          const std::string& body) {
  http_requests_.push_back(
      Json{{"method", method}, {"target", target}, {"body", recordedHttp(body)}});
}

HttpReply SimState::CloudDM(const std::string& target, const std::string& body) {
  std::lock_guard lock(mu_);
  recordHttp("POST", target, body);
  return replyFrom(Endpoint::kCloudDM, replies_[Endpoint::kCloudDM]);
}

HttpReply SimState::ConsoleList(const std::string& target) {
  std::lock_guard lock(mu_);
  recordHttp("GET", target, "");
  return replyFrom(Endpoint::kConsoleList, replies_[Endpoint::kConsoleList]);
}

HttpReply SimState::MessageBox(const std::string& target, const std::string& body) {
  std::lock_guard lock(mu_);
  recordHttp("POST", target, body);
  HttpReply reply = replyFrom(Endpoint::kMessageBox, replies_[Endpoint::kMessageBox]);
  // Only a 200 counts as published. With the reply set to 500, the request appears in
  // http_requests_ but not in messages_.
  if (reply.status == 200) messages_.push_back(recordedHttp(body));
  return reply;
}

HttpReply SimState::CloudStatus(const std::string& target) {
  std::lock_guard lock(mu_);
  recordHttp("GET", target, "");
  // The status is fixed at 200 here; only the body can be changed, through PatchCloudStatus.
  return HttpReply{200, cloud_status_.dump()};
}

// Checks the config before taking the lock, so a refused one leaves the old reply in force. An
// accepted one replaces it whole: members left out fall back to the defaults in replyFrom, not to
// their former values.
Error SimState::SetReply(Endpoint endpoint, const Json& config) {
  if (!config.is_object()) return Error::New("expected a JSON object");
  if (auto s = config.find("status");
      s != config.end() && (!s->is_number_unsigned() || *s < 100 || *s > 599)) {
    return Error::New("status must be an HTTP status code");
  }
  if (auto r = config.find("raw"); r != config.end() && !r->is_string()) {
    return Error::New("raw must be a text");
  }
  if (auto r = config.find("result"); r != config.end() && !r->is_string()) {
    return Error::New("result must be a text");
  }
  if (auto c = config.find("consoles"); c != config.end() && !c->is_array()) {
    return Error::New("consoles must be a list");
  }
  std::lock_guard lock(mu_);
  replies_[endpoint] = config;
  return {};
}

Json SimState::Reply(Endpoint endpoint) const {
  std::lock_guard lock(mu_);
  return replies_.at(endpoint);
}

Json SimState::PatchCloudStatus(const Json& patch) {
  std::lock_guard lock(mu_);
  cloud_status_.merge_patch(patch);
  return cloud_status_;
}

}  // namespace tavri::tools::console_sim
