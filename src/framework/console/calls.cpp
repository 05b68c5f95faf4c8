/*
 * Carries the application's requests to velmo over two routes: named DCPv4 actions, which go
 * through call and block until the reply, and HTTP requests, whose address comes from url and
 * which http_ sends. User replies are decoded leniently, while shared tokens and cloud relay
 * results must have the right type. A request that gets no HTTP response ends in a plain error;
 * once a response is there, the two cloud methods report failure as a VelmoHTTPAPIError that keeps
 * the status and the body.
 */
#include "framework/console/calls.hpp"

#include <fmt/format.h>

#include <cctype>

#include "toolkit/http/message.hpp"
#include "toolkit/json.hpp"
#include "toolkit/log/redact.hpp"
#include "toolkit/quote.hpp"

namespace tavri::framework::console {
namespace {

namespace dcpv4 = wire::dcpv4;
using Json = wire::Json;
namespace http = toolkit::http;

// A response body as JSON: JSON as it is, text parsed as JSON (null when it
// is none).
Json bodyJson(const wire::binme::Content& body) {
  if (const auto* j = std::get_if<Json>(&body)) return *j;
  if (const auto* s = std::get_if<std::string>(&body)) return wire::ParseJson(*s).value_or(Json());
  return Json();
}

// Payloads are logged with their secrets masked.
std::string loggable(const Json& value) {
  return toolkit::RedactValue(nlohmann::json(value));
}

bool decodeText(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool decodeTexts(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  // Collected apart, so that a bad element leaves `out` as it was: ["a", 1] returns false and
  // hands over nothing.
  std::vector<std::string> items;
  for (const auto& item : v) {
    if (!item.is_string()) return false;
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return true;
}

// Each field on its own: one that does not decode stays empty and the others
// are still read.
User decodeUser(const Json& body) {
  User u;
  // Skips absent and null members, so the decoders below see a real value and the field otherwise
  // keeps its default.
  auto field = [&](const char* key, auto decode) {
    const Json* v = wire::FindMember(body, key);
    if (v && !v->is_null()) decode(*v);
  };
  field("isOwner", [&](const Json& v) {
    if (v.is_boolean()) u.IsOwner = v.get<bool>();
  });
  field("isSuperAdmin", [&](const Json& v) {
    if (v.is_boolean()) u.IsSuperAdmin = v.get<bool>();
  });
  field("permissions", [&](const Json& v) {
    if (!v.is_object()) return;
    std::map<std::string, std::vector<std::string>> permissions;
    for (const auto& [name, list] : v.items()) {
      // A null list is skipped before permissions[name] is evaluated, so that name gets no entry.
      // A list of the wrong type drops the whole map: {"a": ["x"], "b": null} gives only a, and
      // {"a": ["x"], "b": 5} leaves u.Permissions untouched.
      if (!list.is_null() && !decodeTexts(list, permissions[name])) return;
    }
    u.Permissions = std::move(permissions);
  });
  field("scopes", [&](const Json& v) { decodeTexts(v, u.Scopes); });
  field("sso_uuid", [&](const Json& v) { decodeText(v, u.SsoUUID); });
  field("unique_id", [&](const Json& v) { decodeText(v, u.UniqueID); });
  return u;
}

// A JSON object, or why the text is none; the error texts are nlohmann's.
Result<Json> parseObject(const std::string& text) {
  // The depth is measured on the raw text, before a tree is built from it.
  if (!toolkit::json::DepthWithin(text)) {
    return Errorf("JSON nested deeper than {} levels", toolkit::json::kMaxDepth);
  }
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    return Error::New(e.what());
  }
  if (!doc.is_object()) return Errorf("expected a JSON object, got {}", doc.type_name());
  return doc;
}

// The reply of the cloud relay: {"Result": text}, the key matched without
// regard to case; absent or null is the empty text.
Result<std::string> cloudResult(const Json& reply) {
  // {"result": "ok"} gives "ok" and {"Result": null} gives the empty text, but {"Result": 5} is an
  // error. Callers therefore cannot tell an absent result from an empty one.
  const Json* v = wire::FindMember(reply, "Result");
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return Errorf("'Result' expected type 'string', got '{}'", v->type_name());
  return v->get<std::string>();
}

// One path segment: every reserved character escaped, and "." or ".." too,
// so that no caller's value can change the path it lands in.
std::string segment(std::string_view value) {
  if (value == "." || value == "..") return value == "." ? "%2E" : "%2E%2E";
  // "a/b" becomes "a%2Fb" and so stays one segment.
  return http::PathEscape(value);
}

}  // namespace

// An option without a value is left out, while a 0 that was set is written.
wire::Json sharedtoken::ToJson(const Config& c) {
  Json out = Json::object();
  if (c.ttl) out["ttl"] = *c.ttl;
  if (c.maxConnections) out["maxConnections"] = *c.maxConnections;
  return out;
}

// http_ reads opt_.version because `options` has been moved from by then. Members are initialised
// in the order of their declaration, so opt_ must stay declared before http_.
Calls::Calls(Velmo& velmo, CallsOptions options)
    : velmo_(velmo),
      opt_(std::move(options)),
      log_(velmo.Log()),
      http_(velmo.Log(), velmo.AppName(), opt_.version) {}

// The shared path of the DCPv4 methods. Wait blocks the calling thread, so each method picks its
// limit: email_timeout for mail, request_timeout for the others.
Result<dcpv4::Message> Calls::call(std::string action, wire::binme::Content payload,
                                   toolkit::Duration timeout) {
  auto req = dcpv4::Request::New(std::move(action));
  req.SetPayload(std::move(payload));
  return velmo_.SendDCP4Request(std::move(req), {WithCallbackTimeoutOption(timeout)})->Wait();
}

Result<User> Calls::GetUserById(const std::string& id) {
  auto res = call("getUserById", id, opt_.request_timeout);
  if (!res) return res.Err();
  const Json body = bodyJson(res->Body());
  log_->Debug("GetUserById() result: {}", toolkit::json::Dump(body));
  // Only a failed call is an error here. What the body lacks or has in the wrong type stays at its
  // default in the User, so a caller must not take a default for a confirmed value.
  return decodeUser(body);
}

Error Calls::SendEmail(std::string_view topic, const wire::Json& payload) {
  log_->Debug("Sending email through velmo, payload: {}", loggable(payload));
  // The topic is put into the action name as it stands, case included: "Invite" gives
  // "sendInviteEmail". Of the reply, only success or failure is passed on.
  return call(fmt::format("send{}Email", topic), payload, opt_.email_timeout).Err();
}

Result<std::string> Calls::CreateSharedToken(const wire::Json& payload) {
  log_->Debug("Creating shared token through velmo, payload: {}", toolkit::json::Dump(payload));
  auto res = call("createSharedToken", payload, opt_.request_timeout);
  if (!res) return res.Err();
  const auto& body = res->Body();
  std::string token;
  // The token may arrive as a text body or as a JSON string. Any other body is an error, so that a
  // missing token is not returned as an empty one.
  if (const auto* text = std::get_if<std::string>(&body)) {
    token = *text;
  } else if (const auto* j = std::get_if<Json>(&body); j && j->is_string()) {
    token = j->get<std::string>();
  } else {
    return Error::New("createSharedToken: the response body is not a text");
  }
  log_->Debug("Shared token created through velmo");
  return token;
}

Error Calls::RevokeSharedToken(const std::string& token) {
  log_->Debug("Revoking shared token through velmo");
  return call("revokeSharedToken", Json{{"token", token}}, opt_.request_timeout).Err();
}

Error Calls::UpdateDevices(const std::string& application, const std::vector<Device>& devices) {
  log_->Debug("Updating [{}] devices in Velmo device list", devices.size());
  // Starts as an array, so that an empty device list is sent as [] and not as null.
  Json list = Json::array();
  for (const auto& d : devices) list.push_back(ToJson(d));
  return call("updateApplicationDeviceList", Json{{"application", application}, {"devices", list}},
              opt_.request_timeout)
      .Err();
}

Error Calls::RemoveDevice(const std::string& application, const std::string& mac) {
  log_->Debug("Removing device with mac[{}] from Velmo device list", mac);
  return call("removeApplicationDevice", Json{{"application", application}, {"deviceMac", mac}},
              opt_.request_timeout)
      .Err();
}

// The host comes from configuration; one that could not be an authority
// would let the path land somewhere else.
Result<std::string> Calls::url(std::string_view path) const {
  const std::string& host = velmo_.Host();
  if (host.empty()) return Error::New("no velmo host configured");
  // Letters, digits and the listed marks pass, which covers a host name with a port and a
  // bracketed IPv6 literal; "/", "@", "?" or a space is refused. The loop variable is unsigned
  // because isalnum is undefined for negative values.
  for (unsigned char c : host) {
    if (!std::isalnum(c) &&
        std::string_view(".-_:[]").find(static_cast<char>(c)) == std::string_view::npos) {
      return Errorf("invalid velmo host {}", Quote(host));
    }
  }
  return "http://" + host + std::string(path);
}

HTTPResult<std::string> Calls::SendCloudDM(std::stop_token stop, const std::string& device_id,
                                           const std::string& user_sso_id,
                                           const wire::Json& payload) {
  // Invalid UTF-8 is replaced, as everywhere the service writes JSON, so
  // encoding cannot fail.
  const std::string body = toolkit::json::Dump(
      Json{{"deviceId", device_id}, {"userSsoId", user_sso_id}, {"payload", payload}});
  // The application's name is escaped as one segment, and url checks the host; both happen before
  // a request is built, so a bad host fails without any traffic.
  auto target = url("/api/cloud/dm/" + segment(velmo_.AppName()));
  if (!target)
    return Errorf("failed to send cloud DM request, prepare req failed: {}", target.Err());
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::move(*target);
  req.headers.Set("Content-Type", "application/json");
  req.body = body;
  req.timeout = opt_.http_timeout;
  // Lets the caller cancel the request before http_timeout runs out.
  req.stop = stop;

  log_->Debug("Sending cloud DM request with payload: {}", loggable(payload));
  auto resp = http_.Do(req);
  if (!resp) return Errorf("failed to send cloud DM request, send req failed: {}", resp.Err());
  const int status = resp->status;

  // The body is parsed before the status is looked at, so a 502 with an HTML page is reported as a
  // parse failure; the error still carries the 502 and the page.
  auto reply = parseObject(resp->body);
  if (!reply) {
    log_->Error("failed to parse cloud DM response, response code {}: {}", status, reply.Err());
    return VelmoHTTPAPIError{fmt::format("failed to parse cloud DM response: {}", reply.Err()),
                             status, std::move(resp->body), reply.Err()};
  }
  if (status == 200) {
    auto result = cloudResult(*reply);
    if (!result) {
      log_->Error("failed to decode cloud DM response, response code {}: {}", status, result.Err());
      return VelmoHTTPAPIError{fmt::format("failed to decode cloud DM response: {}", result.Err()),
                               status, std::move(resp->body), result.Err()};
    }
    log_->Debug("Send cloud DM request successfully");
    return std::move(*result);
  }
  // Any status other than 200 ends here, even a 201 with a well-formed object. The last member
  // stays empty, as there is no underlying error to name; the reason, if velmo gave one, is in the
  // body.
  log_->Warn("cloud DM request failed, response code {}", status);
  return VelmoHTTPAPIError{"cloud DM request failed", status, std::move(resp->body), {}};
}

HTTPResult<std::string> Calls::GetConsoleList(std::stop_token stop, const std::string& sso_id) {
  auto target = url("/api/cloud/console/list/" + segment(sso_id));
  if (!target) {
    return Errorf("failed to send console list request, prepare req failed: {}", target.Err());
  }
  http::ClientRequest req;
  req.url = std::move(*target);
  req.timeout = opt_.http_timeout;
  req.stop = stop;
  auto resp = http_.Do(req);
  if (!resp) return Errorf("failed to send console list request, send req failed: {}", resp.Err());
  // The body goes back as received, without parsing, so the caller must expect text that is empty
  // or not JSON even on success.
  if (resp->status == 200) {
    log_->Debug("Send console list request successfully");
    return std::move(resp->body);
  }
  log_->Warn("console list request failed, response code {}", resp->status);
  return VelmoHTTPAPIError{"console list request failed", resp->status, std::move(resp->body), {}};
}

Error Calls::SendMessageBoxEvent(const MessageBoxEvent& event) {
  const std::string body = toolkit::json::Dump(event.Payload());
  auto target = url("/mb/pub");
  if (!target)
    return Errorf("failed to send message box event, prepare req failed: {}", target.Err());
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::move(*target);
  req.headers.Set("Content-Type", "application/json");
  req.body = body;
  // No stop token is set on this request, so the caller has no way to cancel it and this timeout
  // is the limit it gets.
  req.timeout = opt_.message_box_timeout;

  log_->Debug("Sending message box event with payload: {}", loggable(event.Payload()));
  auto resp = http_.Do(req);
  if (!resp) return Errorf("failed to send message box event, send req failed: {}", resp.Err());
  if (resp->status == 200) {
    log_->Debug("Send message box event successfully: {}", event.Name());
    return {};
  }
  // The return type here is a plain Error, so the status and the response body travel in its text
  // instead of in separate members.
  return Errorf("failed to send message box event, response code = {}, err: {}", resp->status,
                resp->body);
}

}  // namespace tavri::framework::console
