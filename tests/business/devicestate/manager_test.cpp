// The adoption state machine against real PostgreSQL and mosquitto. The
// device's adoption endpoint and the network controller application are a
// local HTTP server; the device's call-back socket is an in-process
// connection registered in the real keyed WebSocket server.
#include "business/devicestate/manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>

#include "../migrated_db.hpp"
#include "business/device/discovery_replies.hpp"
#include "framework/adoption/peers.hpp"
#include "support/capture.hpp"
#include "support/events.hpp"
#include "support/services.hpp"
#include "support/tempdir.hpp"
#include "toolkit/jwt/jwt_peer.hpp"
#include "toolkit/mqtt/mqtt_peers.hpp"
#include "toolkit/net/timers.hpp"
#include "toolkit/uuid.hpp"
#include "wire/dcpv4_message.hpp"

namespace tavri::business::devicestate {
namespace {

using namespace std::chrono_literals;
using device::Device;
using testing::Eventually;
using testing::RecordingEvents;
using testing::Reply;

// Drives the device manager and its per-device state machines through adoption, time-out, forget
// and device actions. SetUp makes the collaborators and Build() wires them into a manager; it has
// to run before Candidate() or Stored(), which both use the manager's radar. A test then asks
// Machine() for a state machine on a device record and calls one operation. Effects are read from
// outside: database rows, recorded events, adoption reports, requests at the HTTP peer, broker
// messages and log text. Many tests fire the time-outs by hand, so their order is fixed by the
// test and not by elapsed time.
constexpr char kAppID[] = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
// The autolink record the controller application announced for a device.
std::string autolinkRecord(const std::string& mac) {
  return nlohmann::json{
      {"ap_mac", "AABBCCDDEE01"}, {"sta_mac", mac}, {"element_info", R"({"model":"dock"})"}}
      .dump();
}

// Timers the test fires itself, on its own thread. With `at_once` a timer
// fires while it is being armed.
class ManualTimers {
 public:
  // Gives out a start function that files each timer and ignores the duration asked for, so a
  // timer of one hour can fire at once. What it returns to the caller cancels that single timer.
  toolkit::StartTimer Start(bool at_once = false) {
    return [this, at_once](toolkit::Duration, std::function<void()> fn) -> std::function<void()> {
      auto t = std::make_shared<Timer>();
      t->fn = std::move(fn);
      {
        std::lock_guard lock(mu_);
        timers_.push_back(t);
      }
      // Runs after mu_ is released: the callback may arm another timer, which takes mu_ again and
      // would deadlock.
      if (at_once) fire(t);
      // Holds its own reference to the timer, so it can be called at any later time. After the
      // timer has fired it only sets the flag; it does not wait for a callback still running.
      return [t] {
        std::lock_guard lock(t->mu);
        t->cancelled = true;
      };
    };
  }
  void FireAll() {
    // Works on a copy of the list, so callbacks run without mu_ held and may arm timers; those are
    // left for the next call. Timers that were cancelled or have fired stay in the list, and
    // fire() passes over them.
    std::vector<std::shared_ptr<Timer>> all;
    {
      std::lock_guard lock(mu_);
      all = timers_;
    }
    for (auto& t : all) fire(t);
  }
  // True for an empty list too. A timer that fired without being cancelled counts as not
  // cancelled.
  bool AllCancelled() {
    std::lock_guard lock(mu_);
    return std::all_of(timers_.begin(), timers_.end(), [](const auto& t) {
      std::lock_guard tl(t->mu);
      return t->cancelled;
    });
  }

 private:
  struct Timer {
    std::mutex mu;
    std::function<void()> fn;
    bool cancelled = false;
    bool fired = false;
  };
  // The fired flag is set under the lock, so the callback runs at most once even if two threads
  // fire the same timer. The callback itself runs unlocked, because it may cancel its own timer,
  // which needs the same mutex.
  static void fire(const std::shared_ptr<Timer>& t) {
    {
      std::lock_guard lock(t->mu);
      if (t->cancelled || t->fired) return;
      t->fired = true;
    }
    t->fn();
  }
  std::mutex mu_;
  std::vector<std::shared_ptr<Timer>> timers_;
};

// The device end of the call-back socket.
class DeviceConn final : public toolkit::websocket::Conn {
 public:
  // A refusing connection is one that closed under the sender.
  explicit DeviceConn(bool refuse = false) : refuse_(refuse) {}
  void Start(Handlers) override {}
  bool Send(std::shared_ptr<const std::string> bytes, toolkit::websocket::Frame) override {
    std::lock_guard lock(mu_);
    // A refused frame is not kept, so Requests() lists only what was accepted.
    if (refuse_) return false;
    sent_.push_back(*bytes);
    return true;
  }
  void Ping(std::string) override {}
  void Close(std::optional<std::uint16_t>) override {}
  // Overrides the close with a reason where the connection interface has one.
  void Close(std::uint16_t, std::string) {}  // NOLINT(modernize-use-override)
  void SetReadDeadline(std::optional<toolkit::websocket::Duration>) override {}
  void SetPingInterval(std::optional<toolkit::websocket::Duration>) override {}
  std::string RemoteAddr() const override { return "127.0.0.1:40000"; }

  // The DCPv4 requests received: action and JSON payload.
  std::vector<std::pair<std::string, wire::Json>> Requests() const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, wire::Json>> out;
    for (const auto& bytes : sent_) {
      auto msg = wire::dcpv4::CreateMessage(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      // Frames that do not parse as DCPv4 are left out, so an index into the result counts parsed
      // requests, not frames sent.
      if (!msg) continue;
      wire::dcpv4::Request req(*msg);
      const auto* json = std::get_if<wire::Json>(&req.Payload());
      // A payload of another kind than JSON is listed as a default-constructed Json, which keeps
      // the action visible.
      out.emplace_back(req.Action(), json ? *json : wire::Json());
    }
    return out;
  }

 private:
  const bool refuse_;
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
};

// Keeps the adoption reports; can hold failure reports back, so a test can
// act while a time-out is half done.
class Reports final : public AdoptionReporter {
 public:
  // The report is stored before the wait, so Got() already shows a failure while its sender is
  // still held. Reports of success do not wait.
  void ReportAdoption(const device::API& d, bool success) override {
    std::unique_lock lock(mu_);
    got_.emplace_back(d.ID, success);
    cv_.notify_all();
    // Waiting gives up mu_, so the test can call Got() and Hold() in the meantime.
    if (!success) cv_.wait(lock, [&] { return !hold_failures_; });
  }
  std::vector<std::pair<std::string, bool>> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Hold(false) wakes the senders that are waiting. A test that holds reports has to release them
  // before it joins the sending thread, or the join does not return.
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_failures_ = hold;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_failures_ = false;
  std::vector<std::pair<std::string, bool>> got_;
};

std::vector<std::string> names(const std::vector<RecordingEvents::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

// Position of the first match, or -1. The result is signed so that order checks also catch a
// missing event: if a time-out event is absent, its -1 is not greater than the index of the
// creation.
std::ptrdiff_t indexOf(const std::vector<std::string>& list, const std::string& name) {
  auto it = std::find(list.begin(), list.end(), name);
  return it == list.end() ? -1 : it - list.begin();
}

// Each test has its own manager and collaborators; the temporary directory, the parent certificate
// and the RSA key are made once for the suite. The manager gets raw pointers to members of this
// class, and these are declared above manager_, so that it is destroyed before them.
class DeviceStateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    parent_ =
        new framework::adoption::test::ParentPair(framework::adoption::test::MakeParent(*dir_));
    testing::WriteRsaKey(*dir_ / "public.key");
  }
  static void TearDownTestSuite() {
    delete parent_;
    delete dir_;
  }

  void SetUp() override {
    std::string why;
    auto svc = testing::LoadServices(&why);
    // Missing services skip the test instead of failing it. The skip leaves SetUp early, so the
    // members filled in below stay null.
    if (!svc || !db_.Open(&why))
      GTEST_SKIP() << "services not running (start scripts/services.sh): " << why;
    sealer_ = *device::PasswordSealer::FromKey(std::string(32, 'k'), nullptr);
    repo_ = std::make_unique<device::Repo>(db_.db(), &events_, nullptr, sealer_,
                                           device::RepoOptions{&clock_});

    peer_ = std::make_unique<framework::adoption::test::RecordingServer>(runtime_);
    framework::adoption::ManagerOptions ao;
    ao.app_name = "tavri-play";
    ao.version = "1.0.0";
    ao.max_interfaces = 4;
    ao.mqtt_host = "tcp://127.0.0.1:" + std::to_string(svc->mqtt_port);
    ao.broker_cert = parent_->cert;
    ao.broker_key = parent_->key;
    ao.http_port = "443";
    ao.device_scheme = "http";
    ao.device_port = peer_->Port();
    // Device requests and controller requests reach the same peer: device_port is its port and the
    // discovered device has the address 127.0.0.1. Only the path tells the two apart.
    ao.controller_url = "http://127.0.0.1:" + std::to_string(peer_->Port()) + "/element_adopt";
    ao.list_hosts = []() -> Result<std::vector<framework::console::Host>> {
      return std::vector<framework::console::Host>{{"127.0.0.1", "255.0.0.0"}};
    };
    ao.temp_dir = tmp_.Path();
    adoption_ = std::make_unique<framework::adoption::Manager>(ao, log("adoption"), ws_,
                                                               [] { return kAppID; });

    // Neither clock_ nor a client verifier is passed, so advancing clock_ in a test does not age
    // the tokens of this Auth.
    auto auth = device::InitAuth(*dir_ / "public.key", device::AuthOptions{kAppID});
    ASSERT_TRUE(auth) << auth.Err().Text();
    auth_ = std::make_unique<device::Auth>(std::move(*auth));

    device::MqttClientOptions mo;
    mo.connection.url = "tcp://" + svc->mqtt_host + ":" + std::to_string(svc->mqtt_port);
    // Work of the MQTT client is posted to a runtime of its own, apart from runtime_, which serves
    // the HTTP peer and the real timers.
    mo.connection.executor = [this](std::function<void()> fn) {
      mqtt_runtime_.Post(std::move(fn));
    };
    mo.connection.ack_timeout = 5s;
    mo.keeper.timers = toolkit::net::Timers(runtime_);
    mo.keeper.default_timeout = 50ms;
    mo.log = log("mqtt");
    mqtt_ = std::make_unique<device::MqttClient>(std::move(mo));
    // An Error tests true when it holds an error, so ASSERT_FALSE demands success. A Result is the
    // other way round and tests true when it has a value. Both forms appear throughout the tests
    // below.
    ASSERT_FALSE(mqtt_->Connect());
    svc_ = *svc;

    // A MAC of this run only: actions are retained on the broker.
    const std::string hex = toolkit::NewUUID();
    // A first octet of 0x02 marks a locally administered unicast address, so it cannot be one
    // assigned to a manufacturer.
    reply_.mac = {0x02, 0, 0, 0, 0, 0};
    for (int i = 1; i < 6; ++i)
      reply_.mac[i] = std::uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    reply_.ip = {127, 0, 0, 1};
    mac_ = reply_.Mac();
  }

  void TearDown() override {
    // The manager uses the MQTT client through a raw pointer, so it is stopped before the client
    // closes. Both are null after a skipped SetUp.
    if (manager_) manager_->Stop();
    if (mqtt_) mqtt_->Close();
  }

  std::shared_ptr<toolkit::Logger> log(const std::string& topic) {
    return testing::MemoryLogger(topic, sink_);
  }
  std::string Log() const { return sink_->Text(); }
  // The lines of one topic.
  std::string LogOf(const std::string& topic) const {
    std::string out;
    std::istringstream in(sink_->Text());
    for (std::string line; std::getline(in, line);) {
      // The separators around the topic are part of the search, so a topic named within a
      // message's text is not taken for the line's own.
      if (line.find("] " + topic + " - ") != std::string::npos) out += line + "\n";
    }
    return out;
  }

  // The manager; `adjust` changes its options and dependencies first.
  Manager& Build(toolkit::StartTimer timers,
                 const std::function<void(Deps&, ManagerOptions&)>& adjust = {}) {
    Deps deps;
    deps.log = log("devicestate");
    deps.app_id = kAppID;
    deps.auth = auth_.get();
    deps.adoption = adoption_.get();
    deps.ws = &ws_;
    deps.discovery = &source_;
    deps.devices = repo_.get();
    deps.analytics = &reports_;
    deps.mqtt = mqtt_.get();
    deps.events = &events_;
    deps.runtime = &runtime_;
    deps.timers = std::move(timers);
    ManagerOptions opt;
    // An hour keeps the time-outs from going off during a test with real timers. Tests that want
    // an expiry shorten this through adjust or use manual timers, which ignore the duration.
    opt.normal_timeout = 1h;
    opt.standalone_timeout = 1h;
    opt.forget_settle = 1ms;
    opt.radar.tick = 1h;  // the test hands replies to the radar itself
    opt.radar.ttl = 1h;
    opt.radar.clock = &clock_;
    opt.radar.default_username = "fu";
    opt.radar.default_password = "fp";
    opt.clock = &clock_;
    // Runs last, so it can override any default above, including setting a dependency to null.
    if (adjust) adjust(deps, opt);
    // The new manager is constructed before the assignment destroys the previous one. Tests that
    // build in a loop reset manager_ first, so that two managers do not share the collaborators.
    manager_ = std::make_unique<Manager>(std::move(deps), opt);
    return *manager_;
  }

  // The candidate the radar files for reply_, in `state`.
  Device Candidate(const std::string& state = device::kReadyToAdd) {
    // The candidate is filed by the radar itself, from the same kind of message a device sends, so
    // its ID and default login are the ones adoption will meet.
    manager_->Discovery()->Handle(reply_.Message());
    auto n = manager_->Discovery()->GetDiscoveredDeviceByMac(mac_);
    EXPECT_TRUE(n);
    if (!n) return {};
    Device d = n->ToDB(clock_.Now());
    // Set on the copy only. The radar's entry keeps its own state, and the machine goes by the
    // record it is handed.
    d.State = state;
    return d;
  }

  Device Stored(const std::string& state, bool pending_restore = false) {
    Device d;
    // The ID comes from the radar, so the row matches the device when its reply is discovered
    // later.
    d.ID = *manager_->Discovery()->DeviceID(mac_);
    d.Name = "Kitchen";
    d.Mac = mac_;
    d.IP = "127.0.0.1";
    d.Platform = "TPL-PORT";
    d.SysID = "aa04";
    d.Firmware = "4.2.1.1234";
    d.State = state;
    d.Username = "installer";
    d.Password = "restored-pw";
    d.PendingRestore = pending_restore;
    EXPECT_FALSE(repo_->Create(d));
    // Read back, so that the caller holds the record as the repository stored it and not the one
    // built here.
    return *repo_->FindByID(d.ID);
  }

  std::vector<toolkit::http::Request> SeenAt(std::string_view path) const {
    std::vector<toolkit::http::Request> out;
    for (const auto& r : peer_->Seen()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  bool RowExists(const std::string& id) { return *repo_->ExistsByID(id); }

  static inline testing::TempDir* dir_ = nullptr;
  static inline framework::adoption::test::ParentPair* parent_ = nullptr;

  std::shared_ptr<testing::MemorySink> sink_ = std::make_shared<testing::MemorySink>();
  toolkit::net::Runtime runtime_{
      toolkit::net::RuntimeOptions{1, 3, 1024, testing::MemoryLogger("app", sink_)}};
  toolkit::net::Runtime mqtt_runtime_{1, 1};
  testing::MigratedDb db_;
  testing::Services svc_;
  toolkit::ManualClock clock_{
      std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  RecordingEvents events_;
  Reports reports_;
  testing::QueuedSource source_;
  testing::TempDir tmp_;
  std::shared_ptr<const device::PasswordSealer> sealer_;
  std::unique_ptr<device::Repo> repo_;
  std::unique_ptr<framework::adoption::test::RecordingServer> peer_;
  toolkit::websocket::Server ws_{testing::MemoryLogger("wss", sink_)};
  std::unique_ptr<framework::adoption::Manager> adoption_;
  std::unique_ptr<device::Auth> auth_;
  std::unique_ptr<device::MqttClient> mqtt_;
  // Declared above manager_ and so destroyed after it: the start function handed to the manager
  // keeps a pointer to this object.
  ManualTimers timers_;
  std::unique_ptr<Manager> manager_;
  Reply reply_;
  std::string mac_;
};

TEST_F(DeviceStateTest, StatesRefuseWhatTheyDoNotAllowAndChangeNothing) {
  Build(timers_.Start());
  enum Op { kStart, kFinalize, kForget };
  struct Case {
    const char* state;
    Op op;
    const char* want;
  };
  const std::vector<Case> cases = {
      {device::kConnected, kStart, "invalid state transition: CONNECTED->adopt start"},
      {device::kGettingReady, kStart, "invalid state transition: GETTING_READY->adopt start"},
      {device::kDisconnected, kStart, "invalid state transition: DISCONNECTED->adopt start"},
      {device::kRestarting, kStart, "invalid state transition: RESTARTING->adopt start"},
      {device::kUpdating, kStart, "invalid state transition: UPDATING->adopt start"},
      {device::kReadyToAdd, kFinalize, "invalid state transition: READY_TO_ADD->adopt finalize"},
      {device::kConnected, kFinalize, "invalid state transition: CONNECTED->adopt finalize"},
      {device::kDisconnected, kFinalize, "invalid state transition: DISCONNECTED->adopt finalize"},
      {device::kRestarting, kFinalize, "invalid state transition: RESTARTING->adopt finalize"},
      {device::kUpdating, kFinalize, "invalid state transition: UPDATING->adopt finalize"},
      {device::kManagedByOther, kFinalize,
       "invalid state transition: MANAGED_BY_OTHER->adopt finalize"},
      {device::kReadyToAdd, kForget, "invalid state transition: READY_TO_ADD->adopt forget"},
  };
  const Device base = Candidate();
  // Drops the discovery event, so the check for no events below covers the refused calls alone.
  events_.Take();
  for (const auto& c : cases) {
    Device d = base;
    // The state in the record decides, not the database: no row exists for this device.
    d.State = c.state;
    auto m = manager_->Machine(d);
    ASSERT_TRUE(m) << m.Err().Text();
    const Error err = c.op == kStart      ? m->StartAdoption(device::kAdoptionNormal)
                      : c.op == kFinalize ? m->FinalizeAdoption()
                                          : m->Forget();
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_TRUE(Is(err, ErrInvalidTransition)) << c.want;
  }
  // A refusal has to come before any side effect: no row, no request to the device, no event, and
  // the candidate is still listed.
  EXPECT_FALSE(RowExists(base.ID));
  EXPECT_TRUE(peer_->Seen().empty());
  EXPECT_TRUE(events_.All().empty());
  EXPECT_TRUE(manager_->Discovery()->GetDiscoveredDeviceByMac(mac_)) << "still a candidate";

  // Records no machine can be made for.
  Device bogus = base;
  bogus.State = "SLEEPING";
  // An unknown state fails when the machine is made, before any operation is chosen.
  EXPECT_EQ(manager_->Machine(bogus).Err().Text(), "unknown device state[SLEEPING]");
  Device other = base;
  // The state is valid here, so the platform alone makes Machine() fail.
  other.Platform = "UAP";
  EXPECT_EQ(
      manager_->Machine(other).Err().Text(),
      fmt::format("dev[{}] state machine: action service not implemented for device type[UAP]",
                  other.String()));
}

TEST_F(DeviceStateTest, AdoptionStoresTheDeviceAndAsksItAtTheEndpointOfItsState) {
  struct Case {
    const char* state;
    const char* endpoint;
  };
  for (const Case& c :
       {Case{device::kReadyToAdd, "/api/adopt"}, Case{device::kManagedByOther, "/api/re-adopt"}}) {
    SCOPED_TRACE(c.state);
    Build(timers_.Start());
    const Device d = Candidate(c.state);
    // Removes the event that filing the candidate caused. The DEVICE_DISCOVERED expected below is
    // therefore a second one, raised by the start itself ahead of DEVICE_CREATED.
    events_.Take();
    auto m = manager_->Machine(d);
    ASSERT_TRUE(m);
    ASSERT_FALSE(m->StartAdoption(device::kAdoptionNormal));
    EXPECT_EQ(m->Dev().State, device::kGettingReady);

    auto row = repo_->FindByID(d.ID);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->State, device::kGettingReady);
    EXPECT_EQ(names(events_.Take()),
              (std::vector<std::string>{"DEVICE_DISCOVERED", "DEVICE_CREATED"}));
    EXPECT_FALSE(manager_->Discovery()->GetDiscoveredDeviceByMac(mac_)) << "no longer a candidate";

    auto seen = SeenAt(c.endpoint);
    ASSERT_EQ(seen.size(), 1u);
    auto body = nlohmann::json::parse(seen[0].body);
    // The login is the radar's default set in Build(), which the candidate received on discovery.
    EXPECT_EQ(body["username"], "fu");
    EXPECT_EQ(body["password"], "fp");
    // The request carries an adoption token whose subject is the device's ID, the value Verify
    // compares when the device calls back.
    auto claims = auth_->ValidateToken(body["token"].get<std::string>());
    ASSERT_TRUE(claims) << claims.Err().Text();
    EXPECT_EQ(claims->sub, d.ID);

    // Gone again for the next case.
    manager_.reset();
    ASSERT_FALSE(repo_->Delete(d));
    peer_->Answer(200, "{}");
  }
}

TEST_F(DeviceStateTest, ASecondStartWhileAdoptingIsRefused) {
  Build(timers_.Start());
  const Device d = Candidate();
  ASSERT_FALSE(manager_->Machine(d)->StartAdoption(device::kAdoptionNormal));
  // The record is unchanged and still says READY_TO_ADD, so the state alone would allow a second
  // start. The refusal comes from the manager's knowledge of the adoption under way.
  const Error again = manager_->Machine(d)->StartAdoption(device::kAdoptionNormal);
  EXPECT_EQ(again.Text(),
            fmt::format("invalid state transition: adoption of {} already under way", d.ID));
  EXPECT_TRUE(Is(again, ErrInvalidTransition));
  EXPECT_EQ(SeenAt("/api/adopt").size(), 1u);
  EXPECT_TRUE(RowExists(d.ID));
}

TEST_F(DeviceStateTest, ADeviceThatNeverConnectsBackIsDeletedAndDiscoveredAgain) {
  struct Case {
    const char* name;
    bool real_timers;  // else: the timer fires while it is armed, before the row is stored
  };
  for (const Case& c :
       {Case{"real timer of 1 ms", true}, Case{"time-out before the insert", false}}) {
    SCOPED_TRACE(c.name);
    // With Start(true) the callback runs inside StartAdoption, ahead of the insert. The clean-up
    // still has to come after it: done at once it would find nothing to delete, and the row
    // inserted afterwards would stay for good.
    Build(c.real_timers ? toolkit::net::Timers(runtime_) : timers_.Start(true),
          [](Deps&, ManagerOptions& o) { o.normal_timeout = 1ms; });
    const Device d = Candidate(device::kManagedByOther);
    events_.Take();
    // The device refuses: the time-out cleans up all the same.
    peer_->Answer(500, "busy");
    // The refusal is returned to the caller, but the row stays until the time-out removes it.
    EXPECT_TRUE(manager_->Machine(d)->StartAdoption(device::kAdoptionNormal));

    // Deletion is the last of the three events compared, so once it shows, the events taken next
    // hold the whole sequence.
    ASSERT_TRUE(Eventually([&] { return indexOf(names(events_.All()), "DEVICE_DELETED") >= 0; }));
    const auto seen = names(events_.Take());
    EXPECT_GE(indexOf(seen, "DEVICE_CREATED"), 0);
    EXPECT_LT(indexOf(seen, "DEVICE_CREATED"), indexOf(seen, "DEVICE_ADOPT_TIMEOUT"));
    EXPECT_LT(indexOf(seen, "DEVICE_ADOPT_TIMEOUT"), indexOf(seen, "DEVICE_DELETED"));
    EXPECT_FALSE(RowExists(d.ID));
    EXPECT_NE(Log().find(fmt::format("adoption timeout for mac[{}] isStandalone[false]", mac_)),
              std::string::npos);
    ASSERT_TRUE(Eventually([&] { return !reports_.Got().empty(); }));
    EXPECT_EQ(reports_.Got().back(), std::make_pair(d.ID, false));

    // The same reply is handed in again: with the row gone and the adoption ended, the radar has
    // to list the device anew.
    manager_->Discovery()->Handle(reply_.Message());
    EXPECT_TRUE(manager_->Discovery()->GetDiscoveredDeviceByMac(mac_)) << "discoverable again";
    manager_.reset();
    peer_->Answer(200, "{}");
  }
}

TEST_F(DeviceStateTest, StandaloneLinkStoresNothingAndEndsWhenItsProbeStops) {
  reply_.set(wire::discovery::kTypePlatform, "FEN");
  Build(timers_.Start());
  Device d = Candidate();
  // The controller's announcement travels on the device record; the candidate from the radar did
  // not have it.
  d.Autolink = autolinkRecord(mac_);
  events_.Take();

  ASSERT_FALSE(manager_->Machine(d)->StartAdoption(device::kAdoptionStandalone));
  EXPECT_FALSE(RowExists(d.ID));
  EXPECT_EQ(names(events_.Take()), std::vector<std::string>{"DEVICE_DISCOVERED"});
  auto linked = SeenAt("/element_adopt");
  ASSERT_EQ(linked.size(), 1u);
  // The element information announced with the device, {"model":"dock"}, is not passed back. The
  // link request carries its own, which asks for standalone mode.
  EXPECT_EQ(nlohmann::json::parse(linked[0].body)["element_info"], R"({"mode":"standalone"})");

  // Stopping the probe ends the adoption as its time-out would, with the same events and log line,
  // though no timer has fired.
  manager_->StopStandaloneWifiProbe(d.ID);
  EXPECT_EQ(names(events_.Take()),
            (std::vector<std::string>{"DEVICE_ADOPT_TIMEOUT", "DEVICE_DELETED"}));
  auto stops = SeenAt("/element_adopt");
  ASSERT_EQ(stops.size(), 2u);
  // Parsed before comparing, so key order does not matter, while an extra member such as
  // element_info would make the check fail.
  EXPECT_EQ(nlohmann::json::parse(stops[1].body),
            nlohmann::json::parse(
                fmt::format(R"({{"ap_mac":"AABBCCDDEE01","sta_mac":"{}","done":true}})", mac_)));
  EXPECT_NE(Log().find(fmt::format("adoption timeout for mac[{}] isStandalone[true]", mac_)),
            std::string::npos);
  EXPECT_NE(
      LogOf("devicestate").find("forwarding stop wifi probe request for device[" + mac_ + "]"),
      std::string::npos);
  EXPECT_EQ(LogOf("devicestate").find("model"), std::string::npos)
      << "element information is never logged";

  // The first stop used up the link, so a repeated one only logs: no event and no third request.
  manager_->StopStandaloneWifiProbe(d.ID);
  EXPECT_NE(Log().find(fmt::format("no autolink found for device[{}]", d.ID)), std::string::npos);
  EXPECT_TRUE(events_.All().empty());
  EXPECT_EQ(peer_->Seen().size(), 2u);

  timers_.FireAll();  // the stopped timer does nothing
  EXPECT_TRUE(events_.All().empty());
}

TEST_F(DeviceStateTest, StoppingAProbeLeavesANormalAdoptionAlone) {
  Build(timers_.Start());
  const Device d = Candidate();
  ASSERT_FALSE(manager_->Machine(d)->StartAdoption(device::kAdoptionNormal));
  events_.Take();
  manager_->StopStandaloneWifiProbe(d.ID);
  EXPECT_NE(Log().find(fmt::format("no autolink found for device[{}]", d.ID)), std::string::npos);
  EXPECT_TRUE(events_.All().empty());
  EXPECT_TRUE(RowExists(d.ID));
  // Manual timers run on this thread, so the clean-up is complete when FireAll returns and the row
  // can be checked without waiting. Cancelled timers are passed over, so the deletion also shows
  // that the stop left this one armed.
  timers_.FireAll();
  EXPECT_FALSE(RowExists(d.ID)) << "its own time-out still runs";
}

TEST_F(DeviceStateTest, RestoredDeviceIsAdoptedWithItsStoredLoginAndFinalized) {
  Build(timers_.Start());
  const Device restored = Stored(device::kDisconnected, true);
  auto conn = std::make_shared<DeviceConn>();
  // Registered under the MAC, which is how the finalizing step below finds the connection to send
  // on.
  ws_.Register(mac_, conn);

  // The radar adopts a restored device on sight.
  manager_->Discovery()->Handle(reply_.Message());
  auto row = repo_->FindByMac(mac_);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->State, device::kGettingReady);
  EXPECT_TRUE(row->PendingRestore);
  EXPECT_EQ(row->Username, "installer");
  EXPECT_EQ(repo_->ClearPassword(*row), "restored-pw");
  auto asked = peer_->Seen();
  ASSERT_EQ(asked.size(), 1u);
  auto body = nlohmann::json::parse(asked[0].body);
  EXPECT_EQ(body["username"], "installer");
  EXPECT_EQ(body["password"], "fp") << "the device still has its factory login";

  // Moves the clock away from the start of the adoption, so AdoptedAt can match only if it is set
  // on finalizing.
  clock_.Advance(90s);
  // Built from the row just read, which is in GETTING_READY; the table of the first test shows
  // finalizing refused from READY_TO_ADD and from DISCONNECTED.
  auto m = manager_->Machine(*row);
  ASSERT_TRUE(m);
  ASSERT_FALSE(m->FinalizeAdoption()) << Log();

  auto sent = conn->Requests();
  // The certificates have to arrive before the adopt request. That request then carries the stored
  // login, which moves the device from the factory password "fp" to "restored-pw".
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "addCerts");
  EXPECT_EQ(sent[1].first, "adopt");
  EXPECT_EQ(sent[1].second["ssh_username"], "installer");
  EXPECT_EQ(sent[1].second["ssh_password"], "restored-pw");

  auto done = repo_->FindByMac(mac_);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->PendingRestore);
  EXPECT_EQ(done->State, device::kGettingReady) << "device reports set the state";
  EXPECT_EQ(std::chrono::time_point_cast<std::chrono::seconds>(done->AdoptedAt),
            std::chrono::time_point_cast<std::chrono::seconds>(clock_.Now()));
  EXPECT_EQ(repo_->ClearPassword(*done), "restored-pw");
  EXPECT_EQ(reports_.Got(), (std::vector<std::pair<std::string, bool>>{{restored.ID, true}}));
  EXPECT_NE(Log().find("adopted device["), std::string::npos);
  EXPECT_NE(Log().find("subscribed to: TPL-PORT/" + mac_ + "/status"), std::string::npos);

  // The time-out was stopped: firing it changes nothing.
  EXPECT_TRUE(timers_.AllCancelled());
  // Clears what the adoption raised, so that any event left afterwards must come from the fired
  // timers.
  events_.Take();
  timers_.FireAll();
  EXPECT_TRUE(RowExists(restored.ID));
  EXPECT_TRUE(events_.All().empty());
}

TEST_F(DeviceStateTest, RestoredLoginIsNeverReplacedByTheFactoryDefault) {
  struct Case {
    const char* given;
    const char* want_user;
    const char* want_password;
  };
  // The password decides for the whole login. If it is empty or the factory one, both fields come
  // from the stored row; with any other, the caller's record stands, including its user name "fu".
  const std::vector<Case> cases = {
      {"", "installer", "restored-pw"},
      {"fp", "installer", "restored-pw"},
      {"chosen-pw", "fu", "chosen-pw"},  // the user's own choice stands
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    Build(timers_.Start());
    const Device restored = Stored(device::kDisconnected, true);
    // The record as a caller may build it: the factory login, or none.
    Device d = restored;
    // A start is refused from DISCONNECTED, the state of the stored row, so the record is given
    // one that allows it.
    d.State = device::kManagedByOther;
    d.Username = "fu";
    d.Password = c.given;
    ASSERT_FALSE(manager_->Machine(d)->StartAdoption(device::kAdoptionNormal));
    auto row = repo_->FindByID(restored.ID);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Username, c.want_user);
    EXPECT_EQ(repo_->ClearPassword(*row), c.want_password);
    manager_.reset();
    ASSERT_FALSE(repo_->Delete(restored));
  }
}

TEST_F(DeviceStateTest, FinalizeFailsOnceTheTimeOutHasTakenTheAdoption) {
  Build(timers_.Start());
  const Device d = Candidate();
  ASSERT_FALSE(manager_->Machine(d)->StartAdoption(device::kAdoptionNormal));
  ws_.Register(mac_, std::make_shared<DeviceConn>());

  // The time-out runs and is held at its analytics report, before it deletes.
  reports_.Hold(true);
  // FireAll runs the callback on the thread that calls it and will block in ReportAdoption, so it
  // needs a thread of its own.
  std::thread expiry([&] { timers_.FireAll(); });
  ASSERT_TRUE(Eventually([&] { return !reports_.Got().empty(); }));

  // The row is still there because deletion follows the report. Its presence therefore does not
  // prove that the adoption is still open.
  auto row = repo_->FindByID(d.ID);
  ASSERT_TRUE(row);
  const Error err = manager_->Machine(*row)->FinalizeAdoption();
  EXPECT_EQ(err.Text(), fmt::format("adoption of device[{}] already timed out", d.ID));

  // Must come before the join: until the hold is lifted, the expiry thread stays inside the
  // report.
  reports_.Hold(false);
  expiry.join();
  EXPECT_FALSE(RowExists(d.ID)) << "the time-out wins";
  // A single report of failure: the refused finalizing added no success of its own.
  EXPECT_EQ(reports_.Got(), (std::vector<std::pair<std::string, bool>>{{d.ID, false}}));
}

TEST_F(DeviceStateTest, FinalizeFailureLeavesTheCleanUpToTheTimeout) {
  Build(timers_.Start());
  const Device d = Candidate();
  ASSERT_FALSE(manager_->Machine(d)->StartAdoption(device::kAdoptionNormal));
  auto row = repo_->FindByID(d.ID);
  ASSERT_TRUE(row);
  // The device's socket closed under the sender.
  ws_.Register(mac_, std::make_shared<DeviceConn>(true));
  const Error err = manager_->Machine(*row)->FinalizeAdoption();
  // A search from the end limited to position 0 tests for a prefix. The cause after "err: " is
  // left open.
  EXPECT_EQ(err.Text().rfind(fmt::format("failed to send certificate, mac: {}, err: ", mac_), 0),
            0u)
      << err.Text();
  timers_.FireAll();
  EXPECT_FALSE(RowExists(d.ID)) << "the time-out stayed armed";
}

TEST_F(DeviceStateTest, OutsideConnectedOnlyTheAlwaysUsableActionsAreSent) {
  TAVRI_REQUIRE_SERVICES(svc);
  Build(timers_.Start());
  const std::string topic = "TPL-PORT/" + mac_ + "/action";
  // Subscribed before the first action, with a wildcard that covers both the action topic and the
  // sync topic used below.
  testing::MosquittoSub sub(svc.mqtt_host, svc.mqtt_port, "TPL-PORT/" + mac_ + "/#");

  Device d = Stored(device::kDisconnected);
  auto m = manager_->Machine(d);
  ASSERT_TRUE(m);
  auto& s = m->ActionSvc();
  // Kept as functions, so that each call runs in the loop and its result can be named by index.
  const std::vector<std::function<device::ActionResult()>> refused = {
      [&] { return s.Generic().Info(); },
      [&] { return s.Generic().ExtraInfo(); },
      [&] { return s.Generic().DevInfo(); },
      [&] { return s.Generic().Reboot(); },
      [&] { return s.Generic().UpgradeFW("https://console/fw.bin"); },
      [&] { return s.Generic().Locate(true); },
      [&] { return s.Generic().SetCredentials("pw"); },
      [&] { return s.Playback("play"); },
      [&] { return s.Test("L", true); },
      [&] { return s.GetGroups(); },
      [&] {
        return s.SetInfo({"console", "10.0.0.1", "UTC", "dock"});
      },
      [&] { return device::SendAction(s, device::ActionKind::kReboot, {}); },
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    auto r = refused[i]();
    EXPECT_EQ(r.Err().Text(),
              "invalid state transition: state[DISCONNECTED]->cannot execute generic action svc")
        << "operation " << i;
    EXPECT_TRUE(Is(r.Err(), ErrInvalidTransition));
  }
  // Still the machine of the disconnected device: volume is one of the actions that may pass in
  // any state.
  ASSERT_TRUE(s.Volume(30, false));

  // A connected device takes a reboot.
  d.State = device::kConnected;
  ASSERT_TRUE(manager_->Machine(d)->ActionSvc().Generic().Reboot());

  ASSERT_TRUE(sub.Sync("TPL-PORT/" + mac_ + "/sync"));
  std::vector<std::string> actions;
  for (const auto& l : sub.Lines()) {
    // The wildcard also delivers the sync message, which is not a device request.
    if (l.topic != topic) continue;
    auto msg = wire::dcpv4::CreateMessage(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(l.payload.data()), l.payload.size()));
    ASSERT_TRUE(msg);
    actions.push_back(wire::dcpv4::Request(*msg).Action());
  }
  // The full list is compared, so it shows as well that none of the twelve refused calls published
  // anything.
  EXPECT_EQ(actions, (std::vector<std::string>{"set_volume", "reboot"}));
}

TEST_F(DeviceStateTest, ForgetResetsTheDeviceDeletesItAndCleansUpWithoutAnAnswer) {
  TAVRI_REQUIRE_SERVICES(svc);
  Build(toolkit::net::Timers(runtime_));
  testing::MosquittoSub sub(svc.mqtt_host, svc.mqtt_port, "TPL-PORT/" + mac_ + "/#");
  const Device d = Stored(device::kConnected);
  // Gives the clean-up a subscription to end; the log is searched for "unsubscribed" below.
  ASSERT_FALSE(mqtt_->Subscribe({d.Platform, d.Mac}));
  // Adopted devices are not candidates.
  manager_->Discovery()->Handle(reply_.Message());
  ASSERT_FALSE(manager_->Discovery()->GetDiscoveredDeviceByMac(mac_));
  events_.Take();

  ASSERT_FALSE(manager_->Machine(d)->Forget());
  // The row and its event are settled when Forget returns. The rest of the clean-up runs on
  // afterwards, which is why the next check polls.
  EXPECT_FALSE(RowExists(d.ID));
  EXPECT_EQ(names(events_.Take()), std::vector<std::string>{"DEVICE_DELETED"});

  // Nobody answers the reset: the clean-up goes on after the wait.
  ASSERT_TRUE(Eventually([&] {
    // The reply is handed in on each attempt, because the radar ignores the device until the
    // clean-up is done; one sent too early is not remembered.
    manager_->Discovery()->Handle(reply_.Message());
    return manager_->Discovery()->GetDiscoveredDeviceByMac(mac_).has_value();
  }));
  EXPECT_NE(Log().find("waiting for forget response: \"promise["), std::string::npos) << Log();
  EXPECT_NE(Log().find("unsubscribed"), std::string::npos) << Log();

  ASSERT_TRUE(sub.Sync("TPL-PORT/" + mac_ + "/sync"));
  std::vector<std::pair<std::string, wire::Json>> actions;
  for (const auto& l : sub.Lines()) {
    if (l.topic != "TPL-PORT/" + mac_ + "/action") continue;
    auto msg = wire::dcpv4::CreateMessage(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(l.payload.data()), l.payload.size()));
    ASSERT_TRUE(msg);
    wire::dcpv4::Request req(*msg);
    const auto* json = std::get_if<wire::Json>(&req.Payload());
    actions.emplace_back(req.Action(), json ? *json : wire::Json());
  }
  // The reset goes first, then set_groups with an empty array, which leaves the device in no
  // group.
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].first, "factory_reset");
  EXPECT_EQ(actions[1].first, "set_groups");
  EXPECT_EQ(actions[1].second, wire::Json::array());
}

TEST_F(DeviceStateTest, WithoutAdoptionOrBrokerTheOperationsFailPlainly) {
  Build(timers_.Start(), [](Deps& d, ManagerOptions&) {
    d.adoption = nullptr;
    d.auth = nullptr;
    d.mqtt = nullptr;
  });
  const Device d = Candidate();
  EXPECT_EQ(manager_->Machine(d)->StartAdoption(device::kAdoptionNormal).Text(),
            "adoption is disabled");
  EXPECT_EQ(manager_->ValidateAutolink("0123456789abcdef0123456789abcdef", mac_).Text(),
            "adoption is disabled");
  // The request is empty, so a check of TLS or token would give another text: the disabled state
  // is looked at first.
  EXPECT_EQ(manager_->Verify(toolkit::http::Request{}, d.ID).Text(), "adoption is disabled");
  EXPECT_EQ(manager_->Keeper(), nullptr);
  Device c = d;
  // Forget is refused from READY_TO_ADD, so the record needs a state that lets it get as far as
  // publishing.
  c.State = device::kConnected;
  // Fails at its first step, publishing the reset, and returns that error to the caller.
  auto forgot = manager_->Machine(c)->Forget();
  EXPECT_EQ(forgot.Text(),
            "publishing action[factory_reset] on TPL-PORT/" + mac_ + "/action: no mqtt client");
  EXPECT_TRUE(peer_->Seen().empty());
}

TEST_F(DeviceStateTest, AutolinkTokenMustBeTheOneFiledForTheDevice) {
  Build(timers_.Start());
  // Building the request files a token for this MAC, so the token can be read back from the
  // payload.
  auto request = adoption_->AutolinkRequest("127.0.0.1", mac_, autolinkRecord(mac_), "/v1/wss");
  ASSERT_TRUE(request);
  const nlohmann::ordered_json payload = (*request)->Payload();
  const std::string element_info = payload["element_info"];
  // The element information is JSON held in a string within the payload, so it takes a parse of
  // its own.
  const auto info = nlohmann::json::parse(element_info);
  const std::string key = info["token"];
  // Token and MAC have to match as a pair: the right token with another MAC fails, and so does a
  // wrong token of 32 characters with the right MAC.
  EXPECT_FALSE(manager_->ValidateAutolink(key, mac_));
  EXPECT_TRUE(manager_->ValidateAutolink(key, "AABBCCDDEEFF"));
  EXPECT_TRUE(manager_->ValidateAutolink(std::string(32, 'x'), mac_));
}

}  // namespace
}  // namespace tavri::business::devicestate
