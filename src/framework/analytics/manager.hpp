#pragma once
// The analytics manager: sends the service's traces to the trace service
// (PUT "/traces", accepted with 202) and crash reports to the crash-report
// service (POST "/v1/crash", accepted with 200), each wrapped with the
// console's anonymous identity. Nothing is queued or retried: a failure is
// returned to the caller, who logs it. Blocking, bounded by one overall
// time-out per request; safe to call from several threads at once.
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "framework/console/info.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/config.hpp"
#include "toolkit/error.hpp"
#include "toolkit/http/client.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::framework::analytics {

using Json = nlohmann::ordered_json;

// The namespace of every trace of this service.
inline constexpr char kNamespace[] = "tavri:play:application";

// What the rest of the system sees of the manager.
class Sender {
 public:
  virtual ~Sender() = default;
  // `meta` is the trace's extra meta (left out when absent); `data` is sent
  // as its JSON text.
  virtual Error SendTrace(std::string_view ns, std::string_view type,
                          const std::optional<Json>& meta, const Json& data) = 0;
  virtual Error SendCrashReport(std::string_view crash_log) = 0;
};

struct ManagerOptions {
  // Base URLs ("https://host[:port]"); the paths are appended. The dev pair
  // is used when `env` is "dev", the other pair otherwise.
  std::string trace_url, trace_dev_url, crash_url, crash_dev_url;
  std::string env;
  // Extra trust roots for the services' certificates (PEM); empty: the system's.
  std::string ca_file;
  std::chrono::milliseconds timeout = std::chrono::seconds(3);
  std::string product;  // the manifest's name ("<name>_application")
  std::string version;  // User-Agent version
};

// Settings `analytics.traceURL`, `analytics.traceDevURL`, `analytics.crashURL`,
// `analytics.crashDevURL`, `release.env` and `tls.caFile` of the root
// configuration, and the manifest's name and version.
ManagerOptions OptionsFromConfig(const toolkit::Config& root);

// Where the identity members come from, read anew for every report.
struct IdentitySources {
  std::function<console::Info()> system;        // the console core's system information
  std::function<std::string()> application_id;  // settings key applicationId
  std::function<std::string()> version;         // the application status's version
};

class Manager final : public Sender {
 public:
  Manager(ManagerOptions options, IdentitySources sources, std::shared_ptr<toolkit::Logger> log,
          const toolkit::Clock* clock = &toolkit::Clock::System());

  Error SendTrace(std::string_view ns, std::string_view type, const std::optional<Json>& meta,
                  const Json& data) override;
  Error SendCrashReport(std::string_view crash_log) override;

  // The request bodies, as sent.
  Result<std::string> TraceBody(std::string_view ns, std::string_view type,
                                const std::optional<Json>& meta, const Json& data) const;
  std::string CrashBody(std::string_view crash_log) const;

 private:
  bool dev() const { return options_.env == "dev"; }
  Result<int> send(const char* method, const std::string& base, const char* path,
                   std::string body) const;

  ManagerOptions options_;
  IdentitySources sources_;
  std::shared_ptr<toolkit::Logger> log_;
  const toolkit::Clock* clock_;
  std::shared_ptr<toolkit::http::HttpClient> client_;
};

}  // namespace tavri::framework::analytics
