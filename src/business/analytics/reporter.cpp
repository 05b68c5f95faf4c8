/*
 * Gathers usage, device and group data into JSON and hands it to the sender as named traces. A
 * queued adoption trace runs on the pool or on a thread of its own, while a profile run does its
 * sends in sequence on the thread that calls it. Both raise in_flight_ under mu_ before they start
 * and lower it when they end, and stopped_ keeps new ones out. Stop sets that flag, wakes a
 * pausing run and waits on the same condition variable for the count to reach zero.
 */
#include "business/analytics/reporter.hpp"

#include <fmt/format.h>

#include <thread>

#include "toolkit/json.hpp"
#include "toolkit/quote.hpp"

namespace tavri::business::analytics {
namespace {

Json consoleMode() {
  return Json{{"mode", "console"}};
}

// The "%#v" form of the log lines: the value's type, then its members by
// name (as JSON).
std::string goSyntax(const std::string& type, const std::optional<Json>& v) {
  if (!v) return type + "(nil)";
  return type + toolkit::json::Dump(*v);
}

}  // namespace

Json AdoptedDevice(const device::API& d, bool success) {
  Json j = Json::object();
  j["id"] = d.ID;
  j["platform"] = d.Platform;
  j["sys_id"] = d.SysID;
  j["guid"] = d.GUID;
  j["adopt_start"] = device::FormatTime(d.CreatedAt);
  // Only a finished adoption has an end; a failed one shows the zero time.
  j["adopt_end"] = device::FormatTime(success ? d.AdoptedAt : device::kZeroTime);
  j["adopt_success"] = success;
  return j;
}

// app_mode, eq, surround and uptime are the same fixed values for each device; the other members
// come from its record, and amt is the length of the list.
Json DeviceProfile(const std::vector<device::Device>& devices) {
  Json list = Json::array();
  for (const auto& d : devices) {
    Json p = Json::object();
    p["app_mode"] = "";
    p["eq"] =
        Json{{"audioProfile",
              Json{{"name", ""}, {"bass", 0}, {"treble", 0}, {"balance", 0}, {"loudness", false}}}};
    p["surround"] = false;
    p["id"] = d.ID;
    p["platform"] = d.Platform;
    p["sys_id"] = d.SysID;
    p["guid"] = d.GUID;
    p["state"] = d.State;
    p["volume"] = d.Info.Volume;
    p["source"] = d.Info.Source;
    p["conn_type"] = d.ConnType();
    p["uptime"] = 0;
    p["fw_ver"] = d.Firmware;
    p["adopted_at"] = device::FormatTime(d.AdoptedAt);
    list.push_back(std::move(p));
  }
  Json j = Json::object();
  j["amt"] = devices.size();
  j["devices"] = std::move(list);
  return j;
}

Json GroupProfile(const std::vector<group::GroupWithDevices>& groups) {
  Json list = Json::array();
  for (const auto& g : groups) {
    Json p = Json::object();
    p["id"] = g.ID;
    p["device_amt"] = g.Devices ? g.Devices->size() : 0;
    list.push_back(std::move(p));
  }
  Json j = Json::object();
  j["amt"] = groups.size();
  j["groups"] = std::move(list);
  return j;
}

// accountant_ is built from deps_, not from the parameter, which has been moved from by then; this
// needs deps_ declared before accountant_.
Reporter::Reporter(ReporterDeps deps, ReporterOptions options)
    : deps_(std::move(deps)),
      options_(options),
      accountant_(AccountantDeps{
          .log = deps_.log, .db = deps_.db, .analytics = deps_.analytics, .clock = deps_.clock}) {}

std::unique_ptr<Reporter> Reporter::New(ReporterDeps deps, ReporterOptions options) {
  std::unique_ptr<Reporter> r(new Reporter(std::move(deps), options));
  if (r->deps_.scheduler) {
    // The job keeps the object's address, which stays the same when the returned unique_ptr is
    // moved; Stop, also run by the destructor, unregisters the job.
    Reporter* self = r.get();
    if (Error err = r->deps_.scheduler->Register(kProfileJob, r->deps_.section.GetString("cron"),
                                                 [self] { self->RunProfiles(); })) {
      r->deps_.log->Error("instantiating usage profile cron: {}", Quote(err.Text()));
    }
  }
  return r;
}

Reporter::~Reporter() {
  Stop();
}

// Only the first call unregisters and waits; a later one returns at once, even while the first is
// still waiting.
void Reporter::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  cv_.notify_all();
  // mu_ is released here because a profile run needs it to start and to end; a run that starts
  // before the job is gone sees stopped_ and returns.
  if (deps_.scheduler) deps_.scheduler->Unregister(kProfileJob);
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, options_.stop_wait, [this] { return in_flight_ == 0; })) {
    deps_.log->Warn("analytics: {} traces still being sent, not waiting longer", in_flight_);
  }
}

bool Reporter::pause() {
  std::unique_lock lock(mu_);
  // wait_for returns the predicate's value, true once stopped, hence the negation: a stop three
  // seconds into a ten-second pause gives false at once.
  return !cv_.wait_for(lock, options_.pause, [this] { return stopped_; });
}

void Reporter::send(const std::string& type, const std::optional<Json>& meta,
                    const std::string& data_type, const Json& data) {
  const std::string meta_text = goSyntax("map[string]string", meta);
  const std::string data_text = goSyntax(data_type, data);
  if (Error err = deps_.sender->SendTrace(framework::analytics::kNamespace, type, meta, data)) {
    deps_.log->Error("sending analytics namespace[{}] event[{}] meta[{}] data[{}]: {}",
                     framework::analytics::kNamespace, type, meta_text, data_text, err);
    return;
  }
  deps_.log->Debug("sent trace: namespace[{}] event[{}]", framework::analytics::kNamespace, type);
  deps_.log->Debug("meta[{}] data[{}]", meta_text, data_text);
}

void Reporter::Adopted(const device::API& d, bool success) {
  deps_.log->Debug("adopted: sending event");
  send("adoption", consoleMode(), "analytics.AdoptedDevice", AdoptedDevice(d, success));
}

void Reporter::ReportAdoption(const device::API& d, bool success) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Counted before the hand-over, so Stop cannot find zero while the trace is still waiting to
    // run.
    ++in_flight_;
  }
  // d is copied into the task because the caller's reference may be gone when it runs.
  auto task = [this, d, success] {
    Adopted(d, success);
    std::lock_guard lock(mu_);
    --in_flight_;
    cv_.notify_all();
  };
  bool queued = false;
  if (deps_.post) {
    queued = deps_.post(task);
  } else {
    std::thread(task).detach();
    queued = true;
  }
  // A refused task does not lower the count itself, so it is taken back here; otherwise Stop would
  // wait out its full stop_wait.
  if (!queued) {
    deps_.log->Error("sending analytics namespace[{}] event[adoption]: {}",
                     framework::analytics::kNamespace, "worker queue full, trace dropped");
    std::lock_guard lock(mu_);
    --in_flight_;
    cv_.notify_all();
  }
}

void Reporter::usageProfile() {
  deps_.log->Debug("usage profile: preparing aggregate stats");
  auto all = deps_.devices->FindAll();
  if (!all) {
    deps_.log->Error("retrieving all devices: {}", Quote(all.Err().Text()));
    return;
  }
  auto agg = accountant_.RefreshAggregate(*all);
  if (!agg) {
    deps_.log->Error("{}", agg.Err());
    return;
  }
  send("usage_profile", consoleMode(), "analytics.AggregateUseAPI", AggregateUseAPI(*agg));
}

void Reporter::deviceProfile() {
  auto all = deps_.devices->FindAll();
  if (!all) {
    deps_.log->Error("device profile: retrieving device list: {}", Quote(all.Err().Text()));
    return;
  }
  send("device_profile", consoleMode(), "analytics.DeviceProfile", DeviceProfile(*all));
}

void Reporter::groupProfile() {
  auto groups = deps_.groups->FindAll();
  if (!groups) {
    deps_.log->Error("group profile: retrieving device list: {}", Quote(groups.Err().Text()));
    return;
  }
  if (groups->empty()) {
    deps_.log->Debug("group profile: no groups found");
    return;
  }
  // This trace carries no meta, unlike the other profiles, which send the console mode.
  send("group_profile", std::nullopt, "analytics.GroupProfile", GroupProfile(*groups));
}

void Reporter::RunProfiles() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    ++in_flight_;
  }
  // A profile that fails logs and returns, and the run goes on to the next; only a stop during a
  // pause skips the rest. The run counts as under way through both pauses.
  usageProfile();
  if (pause()) {
    deviceProfile();
    if (pause()) groupProfile();
  }
  std::lock_guard lock(mu_);
  --in_flight_;
  cv_.notify_all();
}

}  // namespace tavri::business::analytics
