#pragma once
// The device core over the real pieces: a migrated database of the test's
// own, the MQTT client on the broker of scripts/services.sh, the adoption
// state machine (with a radar fed by the test, or none when adoption is off)
// and, where a test needs it, the adoption transport and token signer.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>

#include "../migrated_db.hpp"
#include "business/analytics/repository.hpp"
#include "business/device/core.hpp"
#include "business/device/mqtt_client.hpp"
#include "business/devicestate/manager.hpp"
#include "discovery_replies.hpp"
#include "framework/adoption/manager.hpp"
#include "support/capture.hpp"
#include "support/events.hpp"
#include "support/services.hpp"
#include "support/tempdir.hpp"
#include "toolkit/jwt/jwt_peer.hpp"
#include "toolkit/net/runtime.hpp"
#include "toolkit/net/timers.hpp"
#include "toolkit/uuid.hpp"
#include "toolkit/websocket/server.hpp"

namespace tavri::business::device::testing {

inline constexpr char kAppID[] = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";

// Twelve upper-case hex digits unique to this run: actions are retained on
// the shared broker, so every test speaks to devices of its own.
inline std::string RunMac() {
  std::string hex;
  for (char c : toolkit::NewUUID()) {
    if (c != '-') hex.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return "02" + hex.substr(0, 10);
}

struct CoreSetup {
  bool adoption = true;    // a radar (and, with `transport`, the adoption manager)
  bool transport = false;  // adoption manager and token signer, for call-backs
};

class CoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto svc = tavri::testing::LoadServices(&why);
    if (!svc || !db_.Open(&why))
      GTEST_SKIP() << "services not running (start scripts/services.sh): " << why;
    svc_ = *svc;
    sealer_ = *PasswordSealer::FromKey(std::string(32, 'k'), nullptr);
    repo_ = std::make_unique<Repo>(db_.db(), &events_, nullptr, sealer_);
    analytics_ = std::make_unique<analytics::Repo>(db_.db());

    MqttClientOptions mo;
    mo.connection.url = "tcp://" + svc_.mqtt_host + ":" + std::to_string(svc_.mqtt_port);
    mo.connection.executor = [this](std::function<void()> fn) {
      mqtt_runtime_.Post(std::move(fn));
    };
    mo.connection.ack_timeout = std::chrono::seconds(5);
    mo.keeper.timers = toolkit::net::Timers(runtime_);
    // Nothing answers for the devices of these tests.
    mo.keeper.default_timeout = std::chrono::milliseconds(50);
    mo.log = log("mqtt");
    mqtt_ = std::make_unique<MqttClient>(std::move(mo));
    ASSERT_FALSE(mqtt_->Connect());
  }

  void TearDown() override {
    if (core_) core_->Stop();
    if (manager_) manager_->Stop();
    if (mqtt_) mqtt_->Close();
  }

  // The core (and its state manager) as `setup` asks.
  Core& Build(CoreSetup setup = {}) {
    if (setup.transport) {
      static tavri::testing::TempDir* keys = [] {
        auto* dir = new tavri::testing::TempDir;
        tavri::testing::WriteRsaKey(*dir / "public.key");
        return dir;
      }();
      framework::adoption::ManagerOptions ao = adoption_options_;
      ao.app_name = "tavri-play";
      ao.version = "1.0.0";
      adoption_ = std::make_unique<framework::adoption::Manager>(ao, log("adoption"), ws_,
                                                                 [] { return kAppID; });
      auto auth = InitAuth(
          *keys / "public.key",
          AuthOptions{.application_id = kAppID,
                      .verifier = std::make_shared<ClientVerifierOf<framework::adoption::Manager>>(
                          *adoption_)});
      if (!auth) throw std::runtime_error(auth.Err().Text());
      auth_ = std::make_unique<Auth>(std::move(*auth));
    }
    devicestate::Deps deps;
    deps.log = log("devicestate");
    deps.app_id = kAppID;
    deps.auth = auth_.get();
    deps.adoption = adoption_.get();
    deps.ws = &ws_;
    deps.discovery = setup.adoption ? &source_ : nullptr;
    deps.devices = repo_.get();
    deps.mqtt = mqtt_.get();
    deps.events = &events_;
    deps.runtime = &runtime_;
    deps.timers = toolkit::net::Timers(runtime_);
    devicestate::ManagerOptions mo;
    mo.forget_settle = std::chrono::milliseconds(1);
    mo.radar.tick = std::chrono::hours(1);  // candidates come from the test
    mo.radar.default_username = "ubnt";
    mo.radar.default_password = "factory";
    manager_ = std::make_unique<devicestate::Manager>(std::move(deps), mo);

    CoreDeps cd;
    cd.log = log("device");
    cd.devices = repo_.get();
    cd.db = &db_.db();
    cd.analytics = analytics_.get();
    cd.states = manager_.get();
    cd.console_name = [] { return "Console"; };
    cd.timezone = [] { return "Europe/Berlin"; };
    cd.eth0_address = [] { return "127.0.0.1"; };
    cd.runtime = &runtime_;
    cd.timers = toolkit::net::Timers(runtime_);
    CoreOptions co;
    co.follow_up_delay = std::chrono::milliseconds(1);
    co.default_username = "ubnt";
    co.default_password = "factory";
    co.clock = &clock_;
    core_ = std::make_unique<Core>(std::move(cd), co);
    return *core_;
  }

  // A stored device of platform TPL-PORT.
  Device Store(const std::string& name, const State& state, std::string mac = "") {
    Device d;
    d.ID = toolkit::NewUUID();
    d.Name = name;
    d.Mac = mac.empty() ? RunMac() : mac;
    d.IP = "127.0.0.9";
    d.Platform = "TPL-PORT";
    d.SysID = "aa04";
    d.Firmware = "4.2.1";
    d.State = state;
    d.Username = "ubnt";
    d.Password = "secret";
    EXPECT_FALSE(repo_->Create(d));
    return d;
  }

  // A discovered candidate; with `autolink` an autolink record.
  NewDevice Discover(const std::string& name, bool autolink) {
    NewDevice n;
    n.Mac = RunMac();
    n.ID = *DeviceID(kAppID, n.Mac);
    n.Name = name;
    n.Platform = "TPL-PORT";
    n.SysID = "aa04";
    n.Firmware = "4.2.1";
    n.IP = "127.0.0.10";
    n.State = kReadyToAdd;
    n.Username = "ubnt";
    n.Password = "factory";
    if (autolink) n.Autolink = R"({"ap_mac":"aa","element_info":"{}","sta_mac":"bb"})";
    manager_->Discovery()->Add(n);
    return n;
  }

  std::shared_ptr<toolkit::Logger> log(const std::string& topic) {
    return tavri::testing::MemoryLogger(topic, sink_);
  }
  std::string Log() const { return sink_->Text(); }

  tavri::testing::MigratedDb db_;
  tavri::testing::Services svc_;
  std::shared_ptr<tavri::testing::MemorySink> sink_ =
      std::make_shared<tavri::testing::MemorySink>();
  toolkit::ManualClock clock_;
  toolkit::net::Runtime runtime_{1, 4};
  toolkit::net::Runtime mqtt_runtime_{1, 1};
  tavri::testing::RecordingEvents events_;
  tavri::testing::QueuedSource source_;
  toolkit::websocket::Server ws_{tavri::testing::MemoryLogger("external.wss", sink_)};
  std::shared_ptr<const PasswordSealer> sealer_;
  std::unique_ptr<Repo> repo_;
  std::unique_ptr<analytics::Repo> analytics_;
  std::unique_ptr<MqttClient> mqtt_;
  // The adoption transport's settings, read by Build (with `transport`).
  framework::adoption::ManagerOptions adoption_options_;
  std::unique_ptr<framework::adoption::Manager> adoption_;
  std::unique_ptr<Auth> auth_;
  std::unique_ptr<devicestate::Manager> manager_;
  std::unique_ptr<Core> core_;
};

}  // namespace tavri::business::device::testing
