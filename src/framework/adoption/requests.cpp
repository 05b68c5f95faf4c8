/*
 * Turns adoption data into JSON, reads stored autolink records back, and posts the results. Each
 * requester's Send serialises its body and hands it to Transport::PostJson, which sets the limits
 * and the certificate policy for the call; a transport error or an unsuccessful status becomes the
 * returned Error. The decoders share parseRecord for the document and readText for its text
 * members, so both treat missing, null and wrongly typed texts alike.
 */
#include "framework/adoption/requests.hpp"

#include <arpa/inet.h>

#include "toolkit/json.hpp"
#include "toolkit/log/redact.hpp"

namespace tavri::framework::adoption {
namespace {

// A member matched exactly, else without regard to case.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  // An exact match wins over one that differs in case: with both ap_mac and AP_MAC present, a
  // search for ap_mac takes the first.
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (toolkit::http::EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

// A text member into `out`; absent and null leave it alone.
Error readText(const nlohmann::json& object, std::string_view key, std::string& out) {
  // Success for a missing member lets the caller's default stand; a number or an object is an
  // error and is not converted to text.
  const nlohmann::json* v = member(object, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Errorf("member {} must be a text, not {}", key, v->type_name());
  out = v->get<std::string>();
  return {};
}

// The record as an object; null reads as an empty one.
Result<nlohmann::json> parseRecord(std::string_view record) {
  // Depth is measured on the raw text, before a document is built from it. The parse call has
  // exceptions turned off, so bad input comes back as a discarded value.
  if (!toolkit::json::DepthWithin(record)) return Error::New("autolink record nests too deep");
  auto doc = nlohmann::json::parse(record, nullptr, false);
  if (doc.is_discarded()) return Error::New("autolink record is not valid JSON");
  if (doc.is_null()) return nlohmann::json::object();
  if (!doc.is_object()) return Errorf("autolink record must be an object, not {}", doc.type_name());
  return doc;
}

// inet_pton wants four decimal parts, so host names, shortened forms and a trailing port fail.
bool isIPv4(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

}  // namespace

// ordered_json keeps the members in the order they are inserted here.
nlohmann::ordered_json Request::ToJson() const {
  nlohmann::ordered_json j;
  j["username"] = username;
  j["password"] = password;
  j["hosts"] = hosts;
  j["token"] = token;
  j["protocol"] = protocol;
  j["mode"] = mode;
  j["consoleAppId"] = console_app_id;
  j["consoleApp"] = console_app;
  j["timezone"] = timezone;
  return j;
}

nlohmann::ordered_json AutolinkReq::ToJson() const {
  nlohmann::ordered_json j;
  j["ap_mac"] = ap_mac;
  j["element_info"] = element_info;
  j["sta_mac"] = sta_mac;
  return j;
}

std::string AutolinkReq::LogText() const {
  return fmt::format("{{APMac:{} ElementInfo:REDACTED STAMac:{}}}", ap_mac, sta_mac);
}

// The id is written even when it is empty, unlike the members after it.
nlohmann::ordered_json AdoptionInfo::ToJson() const {
  nlohmann::ordered_json j;
  j["controller_uid"] = controller_uid;
  if (!controller_ip.empty()) j["controller_ip"] = controller_ip;
  if (controller_port != 0) j["controller_port"] = controller_port;
  if (!ssh_username.empty()) j["ssh_username"] = ssh_username;
  if (!ssh_password.empty()) j["ssh_password"] = ssh_password;
  return j;
}

// No member is required: an empty object or null decodes to three empty texts.
Result<AutolinkReq> DecodeAutolinkRecord(std::string_view record) {
  auto doc = parseRecord(record);
  if (!doc) return doc.Err();
  AutolinkReq out;
  if (Error err = readText(*doc, "ap_mac", out.ap_mac)) return err;
  if (Error err = readText(*doc, "element_info", out.element_info)) return err;
  if (Error err = readText(*doc, "sta_mac", out.sta_mac)) return err;
  return out;
}

nlohmann::ordered_json ProbeStop::ToJson() const {
  nlohmann::ordered_json j;
  j["ap_mac"] = ap_mac;
  j["sta_mac"] = sta_mac;
  j["done"] = done;
  return j;
}

Result<ProbeStop> DecodeProbeStop(std::string_view record) {
  auto doc = parseRecord(record);
  if (!doc) return doc.Err();
  ProbeStop out;
  if (Error err = readText(*doc, "ap_mac", out.ap_mac)) return err;
  if (Error err = readText(*doc, "sta_mac", out.sta_mac)) return err;
  // ProbeStop starts with done true, so a missing or null flag leaves it so and only an explicit
  // false clears it.
  if (const nlohmann::json* done = member(*doc, "done"); done && !done->is_null()) {
    if (!done->is_boolean()) return Errorf("member done must be a flag, not {}", done->type_name());
    out.done = done->get<bool>();
  }
  return out;
}

Result<toolkit::http::ClientResponse> Transport::PostJson(const std::string& url, std::string body,
                                                          bool device) const {
  toolkit::http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/json");
  req.body = std::move(body);
  req.timeout = request_timeout;
  req.connect_timeout = connect_timeout;
  // Devices present a self-issued certificate until they are adopted; the
  // device token and the MQTT certificates carry the trust instead.
  req.insecure_skip_verify = device;
  // With no redirect followed, a 3xx answer reaches the caller and fails its Success check.
  req.max_redirects = 0;
  // Caps the answer at 1 MiB (1048576 bytes); callers copy the response body into their error
  // text.
  req.body_limit = 1024 * 1024;
  return client->Do(req);
}

Error AdoptionRequester::Send() const {
  const std::string body = toolkit::json::Dump(body_.ToJson());
  // An empty address gets a message of its own; isIPv4 would refuse it too.
  if (device_ip_.empty()) return Error::New("ip is empty");
  // The address comes from the network; only a plain IPv4 address may
  // become the host of the URL.
  if (!isIPv4(device_ip_)) return Errorf("invalid device ip[{}]", device_ip_);
  const auto& log = transport_->log;
  log->Info("sending adoption request to device ip[{}] at endpoint[{}]", device_ip_, endpoint_);
  // The body carries the password and the token, so it passes through Redact first, and the level
  // check spares that work when trace is off.
  if (log->Enabled(toolkit::Level::Trace)) log->Trace("payload: {}", toolkit::Redact(body));

  const std::string url =
      toolkit::http::URL(transport_->device_scheme, device_ip_, transport_->device_port, endpoint_);
  // True marks the peer as a device, which turns certificate verification off for this call.
  auto resp = transport_->PostJson(url, body, true);
  if (!resp) return resp.Err();
  if (!resp->Success()) {
    return Errorf("unsuccessful status code[{}] with response[{}]", resp->status, resp->body);
  }
  return {};
}

Error AutolinkRequester::Send() const {
  auto resp =
      transport_->PostJson(transport_->controller_url, toolkit::json::Dump(body_.ToJson()), false);
  if (!resp) return resp.Err();
  if (!resp->Success()) {
    return Errorf("unsuccessful status code[{}] with response[{}]", resp->status, resp->body);
  }
  // Logged only after the controller has accepted the body, and through LogText, which withholds
  // element_info.
  transport_->log->Info("autolink payload sent: {} to endpoint[{}]", body_.LogText(),
                        kElementAdoptPath);
  return {};
}

}  // namespace tavri::framework::adoption
