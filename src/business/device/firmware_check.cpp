/*
 * Compares stored devices' firmware with the releases on offer, then flags, announces or upgrades
 * them, and answers devices that download an image. Records does the comparing for both Check and
 * the timed run, while CheckAndUpgrade and Upgrade compare one device on request. Upgrades from
 * all these paths go through the private upgrade, which obtains a URL and hands it to the device's
 * action service. NewFWChecker starts the timed runs; they hold the lock in life_, which Stop
 * takes last to wait them out.
 */
#include "business/device/firmware_check.hpp"

#include <utility>

#include "toolkit/fault.hpp"
#include "toolkit/http/body_stream.hpp"
#include "toolkit/quote.hpp"

namespace tavri::business::device {

// `needed` is left out of the JSON; the ordered type keeps "device" ahead of "latest_fw".
nlohmann::ordered_json ToJson(const Updates& u) {
  return nlohmann::ordered_json{{"device", ToJson(u.device.ToAPI())},
                                {"latest_fw", framework::firmware::ToJson(u.LatestFW)}};
}

FWChecker::FWChecker(FWCheckerDeps deps, FWCheckerOptions options)
    : deps_(std::move(deps)), opt_(options) {
  life_->self = this;
}

FWChecker::~FWChecker() {
  Stop();
}

void FWChecker::Stop() {
  {
    // Set under mu_ so that a pause cannot miss it between testing the flag and going to sleep.
    // The flag is never reset, so later pauses end at once too.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  // Joined before life_->mu is taken: the first run needs that lock itself, so joining while
  // holding it would deadlock.
  if (first_run_.joinable() && first_run_.get_id() != std::this_thread::get_id()) first_run_.join();
  // Another checker may have registered the job name since: the job stays,
  // this one's runs end here.
  std::lock_guard lock(life_->mu);
  // A daily run holds this lock even while it pauses between upgrades, so the wake-up above has to
  // come first or Stop would sit through the remaining pauses.
  life_->self = nullptr;
}

bool FWChecker::pause(std::chrono::milliseconds d) {
  // The predicate form ignores spurious wake-ups: true means the full time passed, false that Stop
  // was called.
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopped_; });
}

void FWChecker::flag(const Device& d) {
  // The console's device list then shows the device's firmware as "updateAvailable".
  if (deps_.devlist) deps_.devlist->Update(d.ToVelmo(), Json{{"firmwareUpdate", true}});
}

std::vector<Updates> FWChecker::Records() {
  std::vector<Updates> out;
  auto devices = deps_.devices->FindAll();
  if (!devices) {
    deps_.log->Error("daily fw check: retrieving devices: {}", Quote(devices.Err().Text()));
    // A failed read looks the same as no updates: Check then returns an empty array, not an error.
    return out;
  }
  for (const auto& d : *devices) {
    auto c = deps_.releases->Compare(d.Firmware, d.Platform);
    if (!c) {
      deps_.log->Error("comparing fw for device[{}]: {}", d.Mac, Quote(c.Err().Text()));
      // One device that cannot be compared does not hide the others.
      continue;
    }
    if (!c->update_available) continue;
    // Flagging happens here, so a plain Check also updates the console list, including for devices
    // below the minimum.
    flag(d);
    out.push_back(Updates{d, c->latest, c->needs_upgrade});
  }
  return out;
}

Result<Json> FWChecker::Check() {
  Json list = Json::array();
  for (const auto& u : Records()) list.push_back(ToJson(u));
  return list;
}

ActionResult FWChecker::upgrade(Service& generic, const Device& d,
                                const framework::firmware::SemVer& latest) {
  auto url = deps_.releases->UpgradeFWRequest("/api/v1/firmware/" + latest.Filename, d.IP);
  if (!url) return url.Err();
  auto result = generic.UpgradeFW(*url);
  if (!result) return Errorf("upgrade fw action: {}", Quote(result.Err().Text()));
  return result;
}

Error FWChecker::CheckAndUpgrade(const Device& d, MQTTService& service) {
  auto c = deps_.releases->Compare(d.Firmware, d.Platform);
  if (!c) return Errorf("comparing fw: {}", Quote(c.Err().Text()));
  // A device below the minimum skips the announcement and goes straight to the upgrade. One that
  // is up to date passes both tests and yields the empty Error, meaning success.
  if (c->update_available && !c->needs_upgrade) {
    flag(d);
    if (deps_.events) {
      deps_.events->SendBinme(framework::events::kFwUpdateAvailable,
                              ToJson(Updates{d, c->latest, false}));
    }
  }
  if (c->needs_upgrade) {
    auto done = upgrade(service.Generic(), d, c->latest);
    if (!done) return done.Err();
  }
  return {};
}

ActionResult FWChecker::Upgrade(Service& generic, const Device& d) {
  auto c = deps_.releases->Compare(d.Firmware, d.Platform);
  if (!c) return Errorf("comparing fw: {}", Quote(c.Err().Text()));
  // A device below the minimum is also behind the latest release, so this
  // never refuses it.
  if (!c->update_available) return ErrNoUpdate;
  return upgrade(generic, d, c->latest);
}

void FWChecker::dailyCheck() {
  try {
    deps_.log->Info("check running...");
    Json announce = Json::array();
    bool first_upgrade = true;
    for (const auto& u : Records()) {
      if (!u.needed) {
        announce.push_back(ToJson(u));
        continue;
      }
      // Nothing is remembered about a skipped device; the next run compares it afresh.
      if (u.device.State != kConnected) {
        deps_.log->Info("device[{}] is not connected, skipping upgrade", u.device.Mac);
        continue;
      }
      auto service = NewMQTTService(deps_.publisher, u.device.Platform, u.device.Mac);
      if (!service) {
        deps_.log->Error("daily fw check: {}", Quote(service.Err().Text()));
        continue;
      }
      // Spreads the devices' downloads over time.
      if (!first_upgrade && !pause(opt_.upgrade_pause)) return;
      // Set before the attempt, so a failed upgrade also counts. With the default 1500 ms, three
      // upgrades take two pauses, 3 s in all; a stop during one ends the run without the
      // announcement.
      first_upgrade = false;
      if (auto done = upgrade(service->Generic(), u.device, u.LatestFW); !done) {
        deps_.log->Error("daily fw check: {}", Quote(done.Err().Text()));
      }
    }
    if (!announce.empty() && deps_.events)
      deps_.events->SendBinme(framework::events::kFwUpdateAvailable, announce);
  } catch (...) {
    // On the first-run thread an escaping exception would terminate the process.
    deps_.log->Error("PANIC[{}] TRACE[{}]\n", toolkit::FaultText(std::current_exception()),
                     toolkit::StackTrace());
  }
}

void UpgradeFW(framework::firmware::Manager& manager, toolkit::http::Context& c) {
  const std::string product = c.Req.Var("product"), file = c.Req.Var("file");
  // Both become path segments on disk and upstream.
  if (!framework::firmware::ValidName(product) || !framework::firmware::ValidName(file)) {
    c.BadRequest(Errorf("invalid firmware path {}/{}", Quote(product), Quote(file)));
    return;
  }
  if (product != "FEN" && product != "TPL-PORT") {
    c.BadRequest(Errorf("tavri-play doesn't support {}", product));
    return;
  }
  // The answer may come after a download another device started: the
  // connection waits for it without holding a worker.
  auto deferred = std::make_shared<toolkit::http::Deferred>();
  c.Resp.deferred = deferred;
  // The callback may run after this handler has returned and `c` is gone, so it keeps its own
  // request with just the fields copied here.
  auto req = std::make_shared<toolkit::http::Request>();
  req->method = c.Req.method;
  req->path = c.Req.path;
  req->remote_addr = c.Req.remote_addr;
  manager.RetrieveFWFile(c.Req, product, file,
                         [deferred, req](Result<toolkit::http::Response> answer) {
                           if (answer) return deferred->Complete(std::move(*answer));
                           toolkit::http::Response resp;
                           toolkit::http::Context ctx(*req, resp);
                           if (Is(answer.Err(), framework::firmware::ErrFileNotFound)) {
                             ctx.NotFound(answer.Err().Text());
                           } else {
                             ctx.InternalError(answer.Err());
                           }
                           deferred->Complete(std::move(resp));
                         });
}

std::unique_ptr<FWChecker> NewFWChecker(FWCheckerDeps deps, FWCheckerOptions options) {
  auto c = std::make_unique<FWChecker>(std::move(deps), options);
  FWChecker* self = c.get();
  if (self->deps_.scheduler) {
    // Captures the shared Life, not the checker, because the scheduler may keep the job longer
    // than the checker exists. Holding the lock for the whole run also keeps the daily and first
    // runs from overlapping.
    auto job = [life = self->life_] {
      std::lock_guard lock(life->mu);
      if (life->self) life->self->dailyCheck();
    };
    if (Error err = self->deps_.scheduler->Register(kFWCheckJob, self->deps_.check_cron, job)) {
      self->deps_.log->Error("registering fw check cron: {}", Quote(err.Text()));
    }
  }
  // Zero still starts a run, without delay; only a negative value disables it.
  if (options.first_run_delay.count() >= 0) {
    self->first_run_ = std::thread([self] {
      // Waits before taking the lock, so a scheduled run is not held up by the start delay.
      if (!self->pause(self->opt_.first_run_delay)) return;
      std::lock_guard lock(self->life_->mu);
      if (self->life_->self) self->dailyCheck();
    });
  }
  return c;
}

}  // namespace tavri::business::device
