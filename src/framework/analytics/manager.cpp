/*
 * Wraps traces and crash reports in JSON with the console's identity and sends each in a single
 * HTTP request. SendTrace and SendCrashReport follow the same path: build the body, pick the base
 * URL by environment, check it, then pass both to send. That helper returns whatever status the
 * service answered, and the two callers decide which one means success. The methods change no
 * member after construction.
 */
#include "framework/analytics/manager.hpp"

#include <fmt/format.h>

#include <ctime>

namespace tavri::framework::analytics {
namespace {

// JSON text; fails on text that is not UTF-8 instead of changing it.
Result<std::string> marshal(const Json& j) {
  // With its default settings dump throws on invalid UTF-8; the exception is turned into an error
  // here so that TraceBody can return it.
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

// Local time as RFC 3339 with the zone offset, to the second ("Z" in UTC).
std::string localTime(toolkit::Clock::WallTime now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  // The sign is taken off first, since division and remainder would otherwise carry the minus into
  // both fields. An offset of -12600 seconds gives a = 12600, so 3 hours and 1800 / 60 = 30
  // minutes: "-03:30".
  const long a = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

// "https://host:port" with the path appended; a base that is not an http(s)
// URL gives nothing.
std::optional<std::string> endpoint(const std::string& base, const char* path) {
  if (base.rfind("https://", 0) != 0 && base.rfind("http://", 0) != 0) return std::nullopt;
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.find("://") + 3 >= url.size()) return std::nullopt;
  return url + path;
}

// Leaves the member out altogether when the value is empty, so a trace carries no blank identity
// fields. CrashBody does not use this and writes its members even when they are empty.
void putIf(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

ManagerOptions OptionsFromConfig(const toolkit::Config& root) {
  ManagerOptions o;
  // An absent section is replaced by an empty Config, so the lookups need no separate test.
  const auto analytics = root.Sub("analytics").value_or(toolkit::Config());
  o.trace_url = analytics.GetString("traceURL");
  o.trace_dev_url = analytics.GetString("traceDevURL");
  o.crash_url = analytics.GetString("crashURL");
  o.crash_dev_url = analytics.GetString("crashDevURL");
  // Without a release section the environment is production.
  if (const auto release = root.Sub("release")) o.env = release->GetString("env");
  o.ca_file = root.Sub("tls").value_or(toolkit::Config()).GetString("caFile");
  const auto manifest = root.Sub("manifest").value_or(toolkit::Config());
  o.product = manifest.GetString("name");
  o.version = manifest.GetString("version");
  return o;
}

// The client is built from log_ and options_, not from the parameters, which have been moved from
// by then. This works because client_ is declared after both in the class; keep that order.
Manager::Manager(ManagerOptions options, IdentitySources sources,
                 std::shared_ptr<toolkit::Logger> log, const toolkit::Clock* clock)
    : options_(std::move(options)),
      sources_(std::move(sources)),
      log_(std::move(log)),
      clock_(clock),
      client_(toolkit::http::HttpClient::New(
          log_, options_.product.empty() ? "tavri-play" : options_.product, options_.version)) {}

Result<std::string> Manager::TraceBody(std::string_view ns, std::string_view type,
                                       const std::optional<Json>& meta, const Json& data) const {
  auto text = marshal(data);
  if (!text) return Errorf("generate trace err: {}", Errorf("marshal trace err: {}", text.Err()));
  // Each source may be an empty std::function, and calling one would throw. A missing source
  // therefore counts as empty information.
  const console::Info info = sources_.system ? sources_.system() : console::Info{};
  Json identity = Json::object();
  putIf(identity, "console_model", info.Hardware.shortname);
  putIf(identity, "console_firmware_version", info.Hardware.firmwareVersion);
  putIf(identity, "anonymous_console_id", info.AnonymousDeviceID);
  putIf(identity, "anonymous_application_id",
        sources_.application_id ? sources_.application_id() : "");
  putIf(identity, "application_version", sources_.version ? sources_.version() : "");
  if (info.IsInternalUser) identity["is_internal"] = true;

  Json trace = Json::object();
  if (meta) trace["meta"] = *meta;
  // The data goes in as a string holding JSON, not as a nested object: {"a":1} is sent as
  // "data":"{\"a\":1}". The receiver has to parse it a second time.
  trace["payload"] = Json{{"data", *text}};
  Json req = Json::object();
  req["meta"] = Json{
      {"namespace", std::string(ns)}, {"type", std::string(type)}, {"meta", std::move(identity)}};
  req["traces"] = Json::array({std::move(trace)});
  // The data is already known to be valid text, but the namespace, type, meta or identity can
  // still hold bytes that are not UTF-8, so this step can fail too.
  auto body = marshal(req);
  if (!body) return Errorf("marshal trace req err: {}", body.Err());
  return std::move(*body);
}

std::string Manager::CrashBody(std::string_view crash_log) const {
  const console::Info info = sources_.system ? sources_.system() : console::Info{};
  Json j = Json::object();
  j["product_line"] = fmt::format("{}_application", options_.product);
  j["type"] = "app_crash";
  j["console_model"] = info.Hardware.shortname;
  j["console_firmware_version"] = info.Hardware.firmwareVersion;
  j["anonymous_console_id"] = info.AnonymousDeviceID;
  j["anonymous_application_id"] = sources_.application_id ? sources_.application_id() : "";
  j["version"] = sources_.version ? sources_.version() : "";
  j["is_internal"] = info.IsInternalUser;
  j["system_time"] = localTime(clock_->Now());
  // A stack trace may hold bytes that are not UTF-8.
  j["crash_log"] = std::string(crash_log);
  // The replace handler puts U+FFFD in place of invalid bytes instead of throwing, so a damaged
  // log still gives a body that can be sent.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// An error means that no status was obtained; an unwelcome status is still a successful result
// here, and the caller has to check it.
Result<int> Manager::send(const char* method, const std::string& base, const char* path,
                          std::string body) const {
  toolkit::http::ClientRequest req;
  req.method = method;
  auto url = endpoint(base, path);
  if (!url)
    return Error::New(fmt::format("invalid base URL {:?}", toolkit::http::LoggableURL(base)));
  req.url = std::move(*url);
  req.headers.Set("Content-Type", "application/json");
  req.body = std::move(body);
  req.timeout = options_.timeout;
  req.connect_timeout = options_.timeout;
  req.ca_file = options_.ca_file;
  req.max_redirects = 0;
  // The answer's body is of no interest: it is dropped as it arrives.
  auto resp = client_->Stream(req, [](std::string_view) { return Error(); });
  if (!resp) return Errorf("{}", resp.Err());
  return resp->status;
}

Error Manager::SendTrace(std::string_view ns, std::string_view type,
                         const std::optional<Json>& meta, const Json& data) {
  auto body = TraceBody(ns, type, meta, data);
  if (!body) return body.Err();
  const std::string& base = dev() ? options_.trace_dev_url : options_.trace_url;
  // The same check is made again inside send. Doing it here first gives a bad base URL its own
  // message instead of "send trace err".
  if (!endpoint(base, "/traces")) {
    return Errorf(
        "create put request for trace err: {}",
        Error::New(fmt::format("invalid base URL {:?}", toolkit::http::LoggableURL(base))));
  }
  auto status = send("PUT", base, "/traces", std::move(*body));
  if (!status) return Errorf("send trace err: {}", status.Err());
  // Only 202 counts as accepted; even a 200 is reported as an error.
  if (*status != 202)
    return Error::New(fmt::format("sent trace was not accepted, status code: {}", *status));
  return {};
}

Error Manager::SendCrashReport(std::string_view crash_log) {
  const std::string body = CrashBody(crash_log);
  const std::string& base = dev() ? options_.crash_dev_url : options_.crash_url;
  if (!endpoint(base, "/v1/crash")) {
    return Errorf(
        "create post request for crash report err: {}",
        Error::New(fmt::format("invalid base URL {:?}", toolkit::http::LoggableURL(base))));
  }
  auto status = send("POST", base, "/v1/crash", body);
  if (!status) return Errorf("send crash report err: {}", status.Err());
  if (*status != 200)
    return Error::New(fmt::format("sent crash report was not accepted, status code: {}", *status));
  return {};
}

}  // namespace tavri::framework::analytics
