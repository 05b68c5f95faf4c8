#include "business/devicestate/manager.hpp"

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <utility>
#include <vector>

#include "framework/adoption/requests.hpp"
#include "toolkit/quote.hpp"

namespace tavri::business::devicestate {

namespace {

constexpr char kWsPath[] = "/v1/wss";

// What each record state allows; the machine follows the state of its record.
struct Executor {
  const char* state;
  bool start;     // StartAdoption adopts
  bool readopt;   // ... through the device's re-adopt endpoint
  bool finalize;  // FinalizeAdoption completes
  bool forget;    // Forget factory-resets and deletes
};
constexpr std::array<Executor, 7> kExecutors = {{
    {device::kReadyToAdd, true, false, false, false},
    {device::kGettingReady, false, false, true, true},
    {device::kConnected, false, false, false, true},
    {device::kDisconnected, false, false, false, true},
    {device::kRestarting, false, false, false, true},
    {device::kUpdating, false, false, false, true},
    {device::kManagedByOther, true, true, false, true},
}};

const Executor* executorOf(const device::State& state) {
  for (const auto& e : kExecutors) {
    if (state == e.state) return &e;
  }
  return nullptr;
}

Error adoptionDisabled() {
  return Error::New("adoption is disabled");
}

// Stands in for the MQTT client when the process has none: every action fails.
class NoPublisher final : public device::Publisher {
 public:
  Result<std::string> Publish(const std::string& topic, const std::string& action, bool,
                              const device::Json&, const std::vector<std::uint8_t>&) override {
    return Errorf("publishing action[{}] on {}: no mqtt client", action, topic);
  }
};

// The autolink record for logs: it may carry the controller's element
// information, which is never shown.
std::string autolinkLogText(std::string_view record) {
  auto decoded = framework::adoption::DecodeAutolinkRecord(record);
  if (!decoded) return "<undecodable>";
  return decoded->LogText();
}

}  // namespace

// What outlives a single operation: the adoption cache and the tasks and
// timers the manager started. Timer callbacks and tasks hold it weakly or
// through a task scope, so Stop can end them before the manager goes.
struct Manager::Impl : std::enable_shared_from_this<Impl> {
  struct Entry {
    bool standalone = false;
    // Taken by exactly one of: the time-out, finalize, an early probe stop.
    bool claimed = false;
    // The adoption has stored (or failed to store) its row. A time-out that
    // comes earlier waits for it (`due`), so it never deletes before the
    // insert and leaves the row behind.
    bool stored = false;
    bool due = false;
    std::function<void()> cancel;
    std::function<void()> timeout;
  };

  Impl(Deps d, ManagerOptions o) : deps(std::move(d)), opt(std::move(o)) {
    if (deps.mqtt) {
      publisher = std::shared_ptr<device::Publisher>(deps.mqtt, [](device::Publisher*) {});
    } else {
      publisher = std::make_shared<NoPublisher>();
    }
  }

  Deps deps;
  ManagerOptions opt;
  device::Radar* radar = nullptr;
  std::shared_ptr<device::Publisher> publisher;

  std::mutex mu;  // guards everything below
  std::condition_variable idle;
  std::map<std::string, std::shared_ptr<Entry>> adopting;
  std::map<std::uint64_t, std::function<void()>> settle_timers;
  std::uint64_t next_timer = 0;
  std::size_t in_flight = 0;
  bool stopped = false;

  // Counts a running task so that Stop waits for it; false once stopped.
  class Scope {
   public:
    explicit Scope(Impl& impl) : impl_(impl) {
      std::lock_guard lock(impl_.mu);
      ok_ = !impl_.stopped;
      if (ok_) ++impl_.in_flight;
    }
    ~Scope() {
      if (!ok_) return;
      std::lock_guard lock(impl_.mu);
      if (--impl_.in_flight == 0) impl_.idle.notify_all();
    }
    explicit operator bool() const { return ok_; }

   private:
    Impl& impl_;
    bool ok_ = false;
  };

  bool onIoThread() const {
    return deps.runtime && deps.runtime->Io().get_executor().running_in_this_thread();
  }

  // --- adoption cache --------------------------------------------------------

  // Files an entry for the id unless an adoption of it is under way.
  Result<std::shared_ptr<Entry>> reserve(const std::string& id, bool standalone) {
    std::lock_guard lock(mu);
    if (stopped) return Errorf("adoption of {}: state manager stopped", id);
    if (adopting.count(id)) {
      return Errorf("{}: adoption of {} already under way", ErrInvalidTransition, id);
    }
    auto e = std::make_shared<Entry>();
    e->standalone = standalone;
    adopting[id] = e;
    return e;
  }

  // Arms the entry's timer; armed outside the lock so that a timer that
  // fires at once cannot meet a held lock.
  void arm(const std::string& id, const std::shared_ptr<Entry>& e,
           std::chrono::milliseconds after) {
    std::weak_ptr<Impl> weak = weak_from_this();
    std::weak_ptr<Entry> weak_entry = e;
    auto cancel = deps.timers(after, [weak, weak_entry, id] {
      auto self = weak.lock();
      auto entry = weak_entry.lock();
      if (!self || !entry) return;
      if (!self->claim(id, entry)) return;
      self->runTimeout(id, entry, false);
    });
    std::unique_lock lock(mu);
    auto it = adopting.find(id);
    if (!stopped && it != adopting.end() && it->second == e && !e->claimed) {
      e->cancel = std::move(cancel);
      return;
    }
    lock.unlock();
    if (cancel) cancel();
  }

  // Takes an entry for its time-out function. True when it is to run now;
  // before its row is stored it is only marked due. Lock held.
  static bool takeLocked(Entry& e) {
    e.claimed = true;
    if (e.stored) return true;
    e.due = true;
    return false;
  }

  // The time-out's claim: only an entry still filed and not yet taken.
  bool claim(const std::string& id, const std::shared_ptr<Entry>& e) {
    std::lock_guard lock(mu);
    auto it = adopting.find(id);
    if (stopped || it == adopting.end() || it->second != e || e->claimed) return false;
    return takeLocked(*e);
  }

  // The adoption's store step is over; a time-out that came meanwhile runs now.
  void markStored(const std::string& id, const std::shared_ptr<Entry>& e) {
    {
      std::lock_guard lock(mu);
      e->stored = true;
      if (!e->due) return;
    }
    runTimeout(id, e, true);
  }

  // Runs a claimed entry's time-out function, never on an I/O thread (nor,
  // with `post`, on the caller's), and removes the entry afterwards.
  void runTimeout(const std::string& id, const std::shared_ptr<Entry>& e, bool post) {
    auto task = [self = shared_from_this(), id, e] {
      Scope scope(*self);
      if (!scope) return;
      if (e->timeout) e->timeout();
      self->release(id, e);
    };
    if (deps.runtime && (post || onIoThread())) {
      deps.runtime->Post(std::move(task));
    } else {
      task();
    }
  }

  void release(const std::string& id, const std::shared_ptr<Entry>& e) {
    std::lock_guard lock(mu);
    auto it = adopting.find(id);
    if (it != adopting.end() && it->second == e) adopting.erase(it);
  }

  // Finalize's claim. No entry: nothing to stop. An entry the time-out has
  // taken: the time-out wins and finalize fails.
  Error claimForFinalize(const std::string& id) {
    std::function<void()> cancel;
    {
      std::lock_guard lock(mu);
      auto it = adopting.find(id);
      if (it == adopting.end()) return {};
      if (it->second->claimed) return Errorf("adoption of device[{}] already timed out", id);
      it->second->claimed = true;
      cancel = std::move(it->second->cancel);
      adopting.erase(it);
    }
    if (cancel) cancel();
    return {};
  }

  // --- timers of the forget clean-up ----------------------------------------

  void afterSettle(std::function<void()> fn) {
    std::uint64_t key = 0;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      key = next_timer++;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    auto cancel = deps.timers(opt.forget_settle, [weak, key, fn = std::move(fn)] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mu);
        if (self->settle_timers.erase(key) == 0) return;  // cancelled by Stop
      }
      Scope scope(*self);
      if (scope) fn();
    });
    std::unique_lock lock(mu);
    if (!stopped) {
      settle_timers[key] = std::move(cancel);
      return;
    }
    lock.unlock();
    if (cancel) cancel();
  }

  void stop() {
    std::vector<std::function<void()>> cancels;
    {
      std::unique_lock lock(mu);
      if (!stopped) {
        stopped = true;
        for (auto& [id, e] : adopting) {
          if (e->cancel) cancels.push_back(std::move(e->cancel));
        }
        for (auto& [key, cancel] : settle_timers) cancels.push_back(std::move(cancel));
        settle_timers.clear();
      }
    }
    for (auto& cancel : cancels) {
      if (cancel) cancel();
    }
    std::unique_lock lock(mu);
    idle.wait(lock, [&] { return in_flight == 0; });
  }

  // --- operations -------------------------------------------------------------

  void report(const device::API& view, bool success) {
    if (deps.analytics) deps.analytics->ReportAdoption(view, success);
  }

  // The 7 steps of a time-out; also what ends a standalone link early.
  void timeout(const device::Device& d, device::AdoptionType type) {
    const auto& log = deps.log;
    log->Warn("adoption timeout for mac[{}] isStandalone[{}]", d.Mac, type.IsStandalone());
    if (deps.events) {
      deps.events->SendBinme(framework::events::kDeviceAdoptTimeout, device::ToJson(d.ToAPI()));
    }
    if (d.Autolink) {
      log->Info("forwarding stop wifi probe request for device[{}] with autolink body[{}]", d.Mac,
                autolinkLogText(*d.Autolink));
      Error err = deps.adoption ? deps.adoption->StopWifiProbe(*d.Autolink) : adoptionDisabled();
      if (err) log->Error("stopping wifi probe: {}", Quote(err.Text()));
    }
    report(d.ToAPI(), false);
    if (radar) radar->Forget(d.Mac);
    if (Error err = deps.devices->Delete(d)) {
      log->Error("deleting device from db on timeout: {}", Quote(err.Text()));
    }
  }

  // A restored row keeps the login it was backed up with unless the user
  // gave another password: the factory default never replaces it.
  void keepRestoredLogin(device::Device& d) {
    if (!d.Password.empty() && d.Password != opt.radar.default_password) return;
    auto stored = deps.devices->FindByID(d.ID);
    if (!stored || !stored->PendingRestore) return;
    d.Username = stored->Username;
    d.Password = stored->Password;
  }

  Error adopt(device::Device& d, bool readopt, device::AdoptionType type) {
    if (!deps.adoption) return adoptionDisabled();
    const bool standalone = type.IsStandalone();
    auto entry = reserve(d.ID, standalone);
    if (!entry) return entry.Err();

    d.State = device::kGettingReady;
    if (radar) {
      radar->Adopt(d.ID, d.Mac);
      if (deps.events) {
        device::Json list = device::Json::array();
        for (const auto& n : radar->DiscoveredDevices()) list.push_back(device::ToJson(n));
        deps.events->SendBinme(framework::events::kDeviceDiscovered, list);
      }
    }

    // The time-out stays armed whatever happens below: it cleans up a
    // failed adoption.
    std::weak_ptr<Impl> weak = weak_from_this();
    (*entry)->timeout = [weak, dev = d, type] {
      if (auto self = weak.lock()) self->timeout(dev, type);
    };
    arm(d.ID, *entry, standalone ? opt.standalone_timeout : opt.normal_timeout);

    Error stored;
    if (d.PendingRestore) {
      keepRestoredLogin(d);
      if (Error err = deps.devices->UpdateByStruct(d)) {
        stored = Errorf("updating restored device {}", err);
      }
    } else if (!standalone) {
      if (Error err = deps.devices->Create(d)) stored = Errorf("creating new dev in db: {}", err);
    }
    markStored(d.ID, *entry);
    if (stored) return stored;

    Result<std::unique_ptr<framework::adoption::Requester>> request = Error::New("no request");
    if (d.Autolink && standalone) {
      request = deps.adoption->AutolinkStandaloneRequest(*d.Autolink);
    } else if (d.Autolink) {
      request = deps.adoption->AutolinkRequest(d.IP, d.Mac, *d.Autolink, kWsPath);
    } else {
      if (!deps.auth) return Errorf("generating token: {}", adoptionDisabled());
      auto token = deps.auth->AdoptionToken(d.ID);
      if (!token) return Errorf("generating token: {}", token.Err());
      request = deps.adoption->AdoptionRequest(d.IP, d.Username, opt.radar.default_password, *token,
                                               kWsPath);
      if (request && readopt) (*request)->ReAdopt();
    }
    if (!request) return request.Err();
    return deps.adoption->SendRequest(**request);
  }

  Error finalize(const device::Device& d) {
    if (!deps.adoption) return adoptionDisabled();
    const auto& log = deps.log;
    // A failure leaves the device's socket to its handler, which closes it
    // with 1008 so that the device retries while the time-out runs.
    if (Error err = deps.adoption->SendCertificate(d.Mac)) {
      return Errorf("failed to send certificate, mac: {}, err: {}", d.Mac, err);
    }
    // Subscribed before the device learns its broker: its first report
    // ("online") follows at once and is not kept by the broker.
    {
      Error err =
          deps.mqtt ? deps.mqtt->Subscribe({d.Platform, d.Mac}) : Error::New("no mqtt client");
      if (err) {
        return Error::Wrapped(fmt::format("subscribing to device mqtt topics for device[{}]: {}",
                                          d.String(), Quote(err.Text())),
                              err);
      }
    }
    // The device gets the clear password only; a password that does not
    // open (or none) means the factory login.
    const std::string password =
        deps.devices->ClearPassword(d).value_or(opt.radar.default_password);
    if (Error err = deps.adoption->SendAdoptionInfo(d.Mac, d.IP, d.Username, password)) {
      return Errorf("failed to send adoption info, mac {}, err: {}", d.Mac, err);
    }
    if (d.Autolink) {
      if (Error err = deps.adoption->StopWifiProbe(*d.Autolink)) {
        log->Error("stopping wifi probe: {}", Quote(err.Text()));
      }
    }
    const device::Changes changes = {
        {"autolink", nullptr}, {"platform", d.Platform},   {"adopted_at", opt.clock->Now()},
        {"ip", d.IP},          {"pending_restore", false},
    };
    auto updated = deps.devices->Update(d.ID, changes);
    if (!updated) {
      return Error::Wrapped(
          fmt::format("failed to updated device state in db: {}", Quote(updated.Err().Text())),
          updated.Err());
    }
    // The row went while the device connected back (its time-out ran).
    if (updated->ID.empty()) return Errorf("adoption of device[{}]: device row is gone", d.ID);
    if (Error err = claimForFinalize(d.ID)) return err;
    report(updated->ToAPI(), true);
    log->Info("adopted device[{}]", updated->String());
    return {};
  }

  Error forget(device::MQTTService& svc, const device::Device& d) {
    auto id = svc.Generic().FactoryReset();
    if (!id) return id.Err();

    // The device's answer, its leaving every group and the settling time
    // take a while; the request does not wait for them.
    std::weak_ptr<Impl> weak = weak_from_this();
    auto cleanup = [weak, svc, d, action_id = *id]() mutable {
      auto self = weak.lock();
      if (!self) return;
      Scope scope(*self);
      if (!scope) return;
      const auto& log = self->deps.log;
      if (self->deps.mqtt) {
        if (Error err = self->deps.mqtt->Promise().Wait(action_id)) {
          // The device may be gone for good; the rest must happen anyway.
          log->Error("waiting for forget response: {}", Quote(err.Text()));
        }
      }
      if (auto res = svc.Grouper({}); !res) {
        log->Error("resetting group message: {}", Quote(res.Err().Text()));
      }
      if (self->deps.mqtt) self->deps.mqtt->Unsubscribe({d.Platform, d.Mac});
      self->afterSettle([weak, mac = d.Mac] {
        if (auto s = weak.lock(); s && s->radar) s->radar->Forget(mac);
      });
    };
    if (deps.runtime) {
      deps.runtime->Post(std::move(cleanup));
    } else {
      cleanup();
    }

    if (Error err = deps.devices->Delete(d)) {
      deps.log->Error("deleting dev: {}", Quote(err.Text()));
    }
    return {};
  }
};

// --- Machine -------------------------------------------------------------------

Error Machine::StartAdoption(device::AdoptionType type) {
  const Executor* e = executorOf(dev_.State);
  if (!e) return Errorf("unknown device state[{}]", dev_.State);
  if (!e->start) return Errorf("{}: {}->adopt start", ErrInvalidTransition, dev_.State);
  return manager_->impl_->adopt(dev_, e->readopt, type);
}

Error Machine::FinalizeAdoption() {
  const Executor* e = executorOf(dev_.State);
  if (!e) return Errorf("unknown device state[{}]", dev_.State);
  if (!e->finalize) return Errorf("{}: {}->adopt finalize", ErrInvalidTransition, dev_.State);
  return manager_->impl_->finalize(dev_);
}

Error Machine::Forget() {
  const Executor* e = executorOf(dev_.State);
  if (!e) return Errorf("unknown device state[{}]", dev_.State);
  if (!e->forget) return Errorf("{}: {}->adopt forget", ErrInvalidTransition, dev_.State);
  return manager_->impl_->forget(action_svc_, dev_);
}

// --- Manager -------------------------------------------------------------------

Manager::Manager(Deps deps, ManagerOptions options)
    : deps_(std::move(deps)), opt_(std::move(options)) {
  impl_ = std::make_shared<Impl>(deps_, opt_);
  if (deps_.discovery) {
    radar_ = std::make_unique<device::Radar>(
        deps_.radar_log ? deps_.radar_log : deps_.log, *deps_.discovery, *deps_.devices, deps_.events,
        [this](const device::NewDevice& n) { return AutoAdopt(n); }, deps_.app_id, *deps_.runtime,
        opt_.radar);
    impl_->radar = radar_.get();
  }
}

Manager::~Manager() {
  Stop();
}

void Manager::Stop() {
  // The radar first: its messages may start adoptions.
  if (radar_) radar_->Stop();
  impl_->stop();
}

Result<devicestate::Machine> Manager::Machine(const device::Device& d) {
  auto svc = device::NewMQTTService(impl_->publisher, d.Platform, d.Mac, *opt_.clock);
  if (!svc) return Errorf("dev[{}] state machine: {}", d.String(), svc.Err());
  if (!executorOf(d.State)) return Errorf("unknown device state[{}]", d.State);

  if (d.State != device::kConnected) {
    const Error refusal =
        Errorf("{}: state[{}]->cannot execute generic action svc", ErrInvalidTransition, d.State);
    const auto refuse = [refusal] { return device::ActionResult(refusal); };
    svc->Generic()
        .Replace()
        .Info(refuse)
        .ExtraInfo(refuse)
        .DevInfo(refuse)
        .Reboot(refuse)
        .UpgradeFW([refusal](const std::string&) { return device::ActionResult(refusal); })
        .Locate([refusal](bool) { return device::ActionResult(refusal); })
        .SetCredentials([refusal](const std::string&) { return device::ActionResult(refusal); });
    svc->Replace()
        .Playback([refusal](const std::string&) { return device::ActionResult(refusal); })
        .Test([refusal](const std::string&, bool) { return device::ActionResult(refusal); })
        .GetGroups(refuse)
        .SetInfo([refusal](const device::ConsoleInfo&) { return device::ActionResult(refusal); });
  }
  return devicestate::Machine(*this, d, std::move(*svc));
}

Error Manager::AutoAdopt(const device::NewDevice& n) {
  auto m = Machine(n.ToDB(opt_.clock->Now()));
  if (!m) return m.Err();
  return m->StartAdoption(device::kAdoptionNormal);
}

Error Manager::ValidateAutolink(std::string_view token_key, std::string_view mac) {
  if (!deps_.adoption) return adoptionDisabled();
  auto plain = deps_.adoption->ValidateAutolinkToken(deps_.app_id, token_key, mac);
  if (!plain) return plain.Err();
  if (*plain != deps_.app_id) {
    return Errorf("mismatch controller id[{}], expected[{}]", *plain, deps_.app_id);
  }
  return {};
}

void Manager::StopStandaloneWifiProbe(const std::string& device_id) {
  std::shared_ptr<Impl::Entry> entry;
  std::function<void()> cancel;
  bool run_now = false;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->adopting.find(device_id);
    // Only a standalone link ends here; a normal adoption keeps its time-out.
    if (it != impl_->adopting.end() && it->second->standalone) {
      if (it->second->claimed) return;  // its time-out runs already
      entry = it->second;
      cancel = std::move(entry->cancel);
      run_now = Impl::takeLocked(*entry);  // else it runs once the adoption stored
    }
  }
  if (!entry) {
    deps_.log->Error("no autolink found for device[{}]", device_id);
    return;
  }
  if (cancel) cancel();
  if (!run_now) return;
  Impl::Scope scope(*impl_);
  if (!scope) return;
  if (entry->timeout) entry->timeout();
  impl_->release(device_id, entry);
}

Error Manager::Verify(const toolkit::http::Request& req, std::string_view device_id) {
  if (!deps_.auth) return adoptionDisabled();
  return deps_.auth->Verify(req, device_id);
}

device::Keeper* Manager::Keeper() {
  return deps_.mqtt ? &deps_.mqtt->Promise() : nullptr;
}

}  // namespace tavri::business::devicestate
