/*
 * Forwards e-mail, message box, shared token and cloud requests to a borrowed Calls object and
 * turns its text replies into typed values or errors. The helpers at the top form a small JSON
 * decoder: parse checks the text, then the decode overloads fill strings, lists and structs, and
 * the first mismatch ends the decoding with an Error. In the cloud part, a failed call with a
 * detail becomes a CloudError with its status code, and one without stays a plain Error. Direct
 * messages travel the other way, through a single listener slot guarded by a mutex.
 */
#include "framework/console/managers.hpp"

#include <utility>

#include "toolkit/json.hpp"
#include "toolkit/log/redact.hpp"

namespace tavri::framework::console {
namespace {

using Json = wire::Json;

// Parses a reply body without throwing; nlohmann's text says what is wrong.
Result<Json> parse(const std::string& text) {
  // The depth is checked on the raw text, so input nested too deep never reaches the parser or the
  // decoders.
  if (!toolkit::json::DepthWithin(text)) {
    return Errorf("JSON nested deeper than {} levels", toolkit::json::kMaxDepth);
  }
  // nlohmann throws on malformed text, an empty body included. Catching here lets callers test the
  // Result alone.
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Error::New(e.what());
  }
}

// The path is the bare key and not the full route to it: {"Name": 5} inside any application reads
// "'Name' expected type 'string', got 'number'". At the top level the path is empty.
Error kindError(std::string_view path, std::string_view want, const Json& got) {
  return Errorf("'{}' expected type '{}', got '{}'", path, want, got.type_name());
}

// Members are matched by name, exactly and then without regard to case; null
// and absent members leave their field as it is.
Error decode(const Json& v, std::string& out, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return kindError(path, "string", v);
  out = v.get<std::string>();
  return {};
}

// An array replaces the old content, so [] empties the list while null keeps it. Each item decodes
// into a fresh string, which makes ["a", null] into "a" and "". After an error, out holds the
// items decoded so far.
Error decode(const Json& v, std::vector<std::string>& out, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_array()) return kindError(path, "slice", v);
  out.clear();
  for (const auto& item : v) {
    std::string s;
    if (Error err = decode(item, s, path)) return err;
    out.push_back(std::move(s));
  }
  return {};
}

// The key serves both as the name to look up and as the path in an error. A missing member yields
// an empty Error, which means success.
template <class T>
Error decodeField(const Json& object, const char* key, T& out) {
  const Json* v = wire::FindMember(object, key);
  return v ? decode(*v, out, key) : Error();
}

// Fields are written one by one, so an error can leave the struct half filled; the callers here
// drop the object in that case.
Error decode(const Json& v, Application& a, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_object()) return kindError(path, "struct", v);
  for (auto [key, field] : {std::pair{"Name", &a.Name}, std::pair{"Version", &a.Version},
                            std::pair{"Status", &a.Status}, std::pair{"State", &a.State}}) {
    if (Error err = decodeField(v, key, *field)) return err;
  }
  return {};
}

Error decode(const Json& v, ConsoleInfo& c, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_object()) return kindError(path, "struct", v);
  for (auto [key, field] :
       {std::pair{"DeviceID", &c.DeviceID}, std::pair{"VelmoVersion", &c.VelmoVersion},
        std::pair{"FirmwareVersion", &c.FirmwareVersion}, std::pair{"ConsoleType", &c.ConsoleType},
        std::pair{"ConsoleName", &c.ConsoleName}, std::pair{"ConsoleState", &c.ConsoleState},
        std::pair{"IP", &c.IP}, std::pair{"DirectConnectDomain", &c.DirectConnectDomain}}) {
    if (Error err = decodeField(v, key, *field)) return err;
  }
  // Null is tested here because the list is decoded in place: a null or absent member keeps the
  // old applications, and [] clears them.
  if (const Json* apps = wire::FindMember(v, "Applications"); apps && !apps->is_null()) {
    if (!apps->is_array()) return kindError("Applications", "slice", *apps);
    c.Applications.clear();
    for (const auto& item : *apps) {
      // A new object for each item keeps values from leaking between applications. A null item
      // therefore adds one with four empty strings, which GetConsoleList later marks "offline".
      Application a;
      if (Error err = decode(item, a, "Applications")) return err;
      c.Applications.push_back(std::move(a));
    }
  }
  if (const Json* perms = wire::FindMember(v, "UserPermissions"); perms && !perms->is_null()) {
    if (!perms->is_object()) return kindError("UserPermissions", "map", *perms);
    c.UserPermissions.clear();
    for (const auto& [name, list] : perms->items()) {
      // The index operator creates the entry before its list is decoded, so a name whose list is
      // null still appears, with no permissions.
      if (Error err = decode(list, c.UserPermissions[name], "UserPermissions")) return err;
    }
  }
  return {};
}

// All or nothing: one bad console fails the whole list. The JSON text null gives an empty list,
// whereas an object such as {} is an error.
Result<std::vector<ConsoleInfo>> decodeConsoles(const std::string& body) {
  auto doc = parse(body);
  if (!doc) return doc.Err();
  std::vector<ConsoleInfo> out;
  if (doc->is_null()) return out;
  if (!doc->is_array()) return kindError("", "slice", *doc);
  for (const auto& item : *doc) {
    ConsoleInfo c;
    if (Error err = decode(item, c, "")) return err;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// The Calls object is held by reference and must outlive the manager. The logger is used without a
// null check, so it must be set. Both rules hold for the other managers here too.
EmailManager::EmailManager(Calls& calls, std::shared_ptr<toolkit::Logger> log)
    : calls_(calls), log_(std::move(log)) {}

Error EmailManager::SendEmail(std::string_view topic, const wire::Json& payload) {
  // Only the logged copy goes through RedactValue; the call below sends the payload as it came.
  log_->Debug("Send email({}) with payload: {}", topic,
              toolkit::RedactValue(nlohmann::json(payload)));
  return calls_.SendEmail(topic, payload);
}

MessageBoxManager::MessageBoxManager(Calls& calls, std::shared_ptr<toolkit::Logger> log)
    : calls_(calls), log_(std::move(log)) {}

Error MessageBoxManager::SendEvent(const MessageBoxEvent& event) {
  log_->Debug("Send event({}) with payload: {}", event.Name(),
              toolkit::RedactValue(nlohmann::json(event.Payload())));
  return calls_.SendMessageBoxEvent(event);
}

SharedTokenManager::SharedTokenManager(Calls& calls, std::shared_ptr<toolkit::Logger> log)
    : calls_(calls), log_(std::move(log)) {}

Result<std::string> SharedTokenManager::Create(const sharedtoken::Config& config) {
  const Json payload = sharedtoken::ToJson(config);
  log_->Debug("Create shared token with config: {}", toolkit::json::Dump(payload));
  return calls_.CreateSharedToken(payload);
}

Error SharedTokenManager::Revoke(const std::string& token) {
  log_->Debug("Revoke shared token");
  return calls_.RevokeSharedToken(token);
}

CloudAPIManager::CloudAPIManager(Calls& calls, std::shared_ptr<toolkit::Logger> log)
    : calls_(calls), log_(std::move(log)) {}

// {"message", "errors", "error"}: the first non-empty of errors[0], error and
// message. A body of another shape is the message as a whole.
std::string CloudAPIManager::velmoErrorMessage(const VelmoHTTPAPIError& err) const {
  // The lambda lets every early return carry a decode error to one place, where the raw body
  // becomes the message.
  auto decoded = [&]() -> Result<std::string> {
    auto doc = parse(err.Body);
    if (!doc) return doc.Err();
    if (doc->is_null()) return std::string();
    if (!doc->is_object()) return kindError("", "struct", *doc);
    std::string message, error;
    std::vector<std::string> errors;
    // One member of the wrong kind, such as "errors": "x", fails the whole decoding, even if
    // "message" is fine.
    if (Error e = decodeField(*doc, "message", message)) return e;
    if (Error e = decodeField(*doc, "errors", errors)) return e;
    if (Error e = decodeField(*doc, "error", error)) return e;
    // Only the first entry counts: with errors ["", "x"] and error "e" the result is "e". If all
    // three are empty or absent, the result is an empty string.
    if (!errors.empty() && !errors.front().empty()) return errors.front();
    return !error.empty() ? error : message;
  }();
  if (!decoded) {
    log_->Warn("unrecognized velmo error response, decode error: {}, body: {}", decoded.Err(),
               err.Body);
    return err.Body;
  }
  return std::move(decoded).Value();
}

CloudResult<DMResponse> CloudAPIManager::SendDM(std::stop_token stop, const std::string& device_id,
                                                const std::string& user_sso_id,
                                                const wire::Json& payload) {
  auto res = calls_.SendCloudDM(stop, device_id, user_sso_id, payload);
  if (res) return DMResponse{std::move(res).Value()};
  // A detail means there is an HTTP status and a body to interpret; without one, the plain error
  // is passed on.
  if (const auto* api = res.Detail()) {
    std::string message = velmoErrorMessage(*api);
    // Logging comes before the return because the return moves the message away.
    log_->Error("failed to send cloud DM, response code = {}, err: {}", api->StatusCode, message);
    return CloudError{api->StatusCode, std::move(message)};
  }
  log_->Error("failed to send cloud DM: {}", res.Err());
  return res.Err();
}

CloudResult<std::vector<ConsoleInfo>> CloudAPIManager::GetConsoleList(
    std::stop_token stop, const std::string& user_sso_id) {
  auto res = calls_.GetConsoleList(stop, user_sso_id);
  if (!res) {
    if (const auto* api = res.Detail()) {
      std::string message = velmoErrorMessage(*api);
      log_->Error("failed to get console list, response code = {}, err: {}", api->StatusCode,
                  message);
      return CloudError{api->StatusCode, std::move(message)};
    }
    log_->Error("failed to get console list: {}", res.Err());
    return res.Err();
  }
  auto consoles = decodeConsoles(res.Value());
  // A reply that cannot be decoded comes back as a plain error without a status code, since the
  // call itself succeeded.
  if (!consoles) {
    log_->Error("failed to decode console list response: {}", consoles.Err());
    return consoles.Err();
  }
  for (auto& c : consoles.Value()) {
    // The comparison is exact, so an empty state or "Connected" also ends up as "disconnected".
    if (c.ConsoleState != "connected") c.ConsoleState = "disconnected";
    for (auto& a : c.Applications) {
      if (a.Status != "ok") a.Status = "offline";
    }
  }
  log_->Debug("get console list by user sso id {} successfully", user_sso_id);
  return std::move(consoles).Value();
}

void CloudAPIManager::RegisterDM(std::shared_ptr<DMListener> listener) {
  // The old listener is released while the lock is held. If this was its last reference, its
  // destructor runs here and must not call RegisterDM or RequestDM.
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

DMReply CloudAPIManager::RequestDM(std::stop_token stop, const std::string& body) {
  std::shared_ptr<DMListener> listener;
  {
    // The pointer is copied under the lock and the listener called outside it, so a slow message
    // blocks no one. The copy also keeps the listener alive if RegisterDM replaces it meanwhile,
    // which means a replaced listener may still be finishing a message.
    std::lock_guard lock(mu_);
    listener = listener_;
  }
  if (!listener) return DMReply{404, "", ErrNoDMListener};
  return listener->OnCloudDM(stop, body);
}

}  // namespace tavri::framework::console
