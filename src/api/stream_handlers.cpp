#include "api/stream_handlers.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "business/audio/alarm_targets.hpp"
#include "toolkit/http/validate.hpp"
#include "toolkit/quote.hpp"

namespace tavri::api::stream {
namespace {

using toolkit::http::Context;
using toolkit::http::Schema;
using OJson = nlohmann::ordered_json;

struct TalkPARequest {
  bool enable = false;
  std::vector<std::string> device_ids;
  static const Schema<TalkPARequest>& Describe() {
    static const auto s =
        Schema<TalkPARequest>("TalkPARequest")
            .Field("Enable", "enable", &TalkPARequest::enable)
            .Field("DeviceIDs", "deviceIDs", &TalkPARequest::device_ids, "required,min=1");
    return s;
  }
};

std::string joinErrors(const std::vector<Error>& errs) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < errs.size(); ++i)
    texts.push_back(fmt::format("#{}: {}", i + 1, errs[i]));
  return fmt::format("All attempts fail:\n{}", fmt::join(texts, "\n"));
}

}  // namespace

Handlers::Handlers(toolkit::http::RespLogger resp, business::device::Core& core,
                   toolkit::Config root, std::shared_ptr<const toolkit::http::HttpClient> http,
                   HandlerOptions options)
    : resp_(std::move(resp)),
      log_(resp_.Log()),
      core_(core),
      talkpa_port_(root.GetInt("talkpa.port")),
      firmware_port_(root.GetInt("firmware.port")),
      http_(std::move(http)),
      opt_(std::move(options)) {
  if (!log_)
    log_ = std::make_shared<toolkit::Logger>("http", toolkit::Level::Info,
                                             std::vector<std::shared_ptr<toolkit::Sink>>{});
}

void Handlers::sleep(std::chrono::milliseconds d) const {
  if (opt_.sleep) return opt_.sleep(d);
  std::this_thread::sleep_for(d);
}

void Handlers::TalkPA(Context& ctx) const {
  TalkPARequest req;
  if (Error err = ctx.BindBody(req)) return resp_.Err(ctx, 400, err);
  const std::string a = req.enable ? "enable" : "disable";
  const std::size_t count = req.device_ids.size();
  log_->Info("talk-PA request: {} on {} devices", a, count);
  OJson results = OJson::array();
  std::size_t ok = 0;
  // One device after another: a PA switch is short, and the caller reads
  // the results in request order.
  for (const auto& id : req.device_ids) {
    OJson r = OJson::object();
    r["deviceID"] = id;
    if (Error err = triggerDeviceTalkPA(id, req.enable)) {
      log_->Error("failed to trigger talk-PA on device {}: {}", id, err);
      r["success"] = false;
      r["message"] = fmt::format("Failed to {} Talk-PA: {}", a, err);
    } else {
      ++ok;
      r["success"] = true;
      r["message"] = fmt::format("Talk-PA {}d successfully", a);
    }
    results.push_back(std::move(r));
  }
  int status = 500;
  std::string message;
  if (ok == count) {
    status = 200;
    message = fmt::format("Talk-PA {}d successfully on all {} devices", a, count);
  } else if (ok > 0) {
    message = fmt::format("Talk-PA {}d on {}/{} devices", a, ok, count);
  } else {
    message = fmt::format("Failed to {} Talk-PA on all {} devices", a, count);
  }
  OJson out = OJson::object();
  out["message"] = message;
  out["port"] = talkpa_port_;
  out["results"] = std::move(results);
  ctx.Raw(status, {{"Content-Type", {"application/json"}}}, out.dump());
}

Error Handlers::triggerDeviceTalkPA(const std::string& device_id, bool enable) const {
  const auto id = business::device::CanonicalUUID(device_id);
  if (!id) return Errorf("invalid device ID: {}", Error::New("invalid UUID " + Quote(device_id)));
  std::string ip;
  std::vector<Error> errs;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto r = business::audio::AlarmDeviceIP(core_, *id);
    if (r) {
      ip = *r;
      break;
    }
    errs.push_back(r.Err());
    log_->Warn("device IP lookup failed (attempt {}): {}, retrying...", attempt, r.Err());
    if (attempt < 3) sleep(std::chrono::seconds(attempt));
  }
  if (ip.empty()) {
    return Errorf("failed to get device IP after retries: {}",
                  Error::Wrapped(joinErrors(errs), errs.back()));
  }
  errs.clear();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    Error err = makeDeviceAPICall(ip, enable);
    if (!err) return {};
    errs.push_back(err);
    log_->Warn("device API call failed (attempt {}): {}, retrying...", attempt, err);
    if (attempt < 3) sleep(std::chrono::seconds(2 * attempt));
  }
  return Error::Wrapped(joinErrors(errs), errs.back());
}

Error Handlers::makeDeviceAPICall(const std::string& ip, bool enable) const {
  if (talkpa_port_ == 0) return Error::New("talk-PA port not configured");
  OJson payload = OJson::object();
  payload["enable"] = enable;
  payload["port"] = talkpa_port_;
  std::string body;
  try {
    body = payload.dump();
  } catch (const nlohmann::json::exception& e) {
    return Errorf("failed to marshal payload: {}", Error::New(e.what()));
  }
  toolkit::http::ClientRequest req;
  req.method = "POST";
  req.url = toolkit::http::URL("https", ip, std::to_string(firmware_port_), "/api/public/talk-pa");
  req.headers.Set("Content-Type", "application/json");
  req.body = body;
  req.timeout = opt_.device_timeout;
  // Devices present self-issued certificates.
  req.insecure_skip_verify = true;
  log_->Info("making talk-PA API call to {} with payload: {}", req.url, body);
  auto resp = http_->Do(req);
  if (!resp) return Errorf("failed to make request: {}", resp.Err());
  if (!resp->Success()) return Errorf("device API returned status {}", resp->status);
  log_->Info("talk-PA API call successful, status: {}", resp->status);
  return {};
}

}  // namespace tavri::api::stream

namespace tavri::api {

std::vector<framework::API> StreamRoutes(const toolkit::http::RespLogger& resp,
                                         stream::Handlers& h) {
  (void)resp;  // the handlers hold it; kept for the shape the route table shares
  std::vector<framework::API> apis;
  apis.push_back({"POST", "/v1/stream/talk-pa", [&h](toolkit::http::Context& c) { h.TalkPA(c); }});
  return apis;
}

std::vector<framework::API> StreamRoutes(const toolkit::http::RespLogger& resp,
                                         business::device::Core& core, const toolkit::Config& root,
                                         std::shared_ptr<const toolkit::http::HttpClient> http) {
  auto h = std::make_shared<stream::Handlers>(resp, core, root, std::move(http));
  auto apis = StreamRoutes(resp, *h);
  for (auto& a : apis)
    a.handler = [h, inner = std::move(a.handler)](toolkit::http::Context& c) { inner(c); };
  return apis;
}

}  // namespace tavri::api
