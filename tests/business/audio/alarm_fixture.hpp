#pragma once
// The alarm features over real peers: the device core (PostgreSQL and
// mosquitto of scripts/services.sh), device-sim devices on loopback
// addresses of their own that serve the audio API, and an alarm directory of
// the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../device/core_fixture.hpp"
#include "business/audio/alarm_agent.hpp"
#include "business/audio/tts.hpp"
#include "support/capture.hpp"
#include "support/pipe.hpp"
#include "support/tempdir.hpp"
#include "toolkit/http/client.hpp"
#include "toolkit/uuid.hpp"

namespace tavri::business::audio::testing {

// The devices' HTTPS API port in these tests (the sim's adoption port).
inline constexpr int kApiPort = 18443;

// device-sim with `count` devices from 127.0.0.`first`: no discovery, the
// HTTPS API on kApiPort, the upload script on port 80.
class DeviceSim {
 public:
  DeviceSim(int count, int first) {
    child_ = std::make_unique<tavri::testing::Child>(std::vector<std::string>{
        std::string(TAVRI_BINARY_DIR) + "/tools/device-sim/device-sim", "--count",
        std::to_string(count), "--first", std::to_string(first), "--port", "0", "--beacon-period",
        "0", "--adopt-port", std::to_string(kApiPort), "--control-port", "0"});
    for (int i = 0; i < count + 1; ++i) {
      const std::string line = child_->Line();
      const auto at = line.find("control=");
      if (line.rfind("device-sim: ready", 0) == 0 && at != std::string::npos)
        control_ = line.substr(at + 8);
      if (line == "<eof>") break;
    }
    for (const auto& d : ControlJson("GET", "/devices")) {
      ips.push_back(d["ip"].get<std::string>());
      macs.push_back(d["mac"].get<std::string>());
    }
  }
  bool Ok() const { return !control_.empty() && !ips.empty(); }

  std::string Control(const std::string& method, const std::string& path,
                      const std::string& body = "") const {
    std::string cmd = "curl -s -X " + method + " 'http://127.0.0.1:" + control_ + path + "'";
    if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary '" + body + "'";
    return tavri::testing::Shell(cmd);
  }
  nlohmann::json ControlJson(const std::string& method, const std::string& path,
                             const std::string& body = "") const {
    return nlohmann::json::parse(Control(method, path, body), nullptr, false);
  }
  nlohmann::json View(int i) const { return ControlJson("GET", "/devices/" + macs[i]); }
  // The names the device holds.
  std::vector<std::string> Files(int i) const {
    std::vector<std::string> out;
    const nlohmann::json view = View(i);
    for (const auto& f : view["audioFiles"]) out.push_back(f["name"]);
    return out;
  }
  void Script(int i, const std::string& patch) const {
    Control("PUT", "/devices/" + macs[i] + "/script", patch);
  }
  // The audio API requests device i received so far (`name`: the endpoint).
  std::vector<nlohmann::json> Requests(int i, const std::string& endpoint = "") const {
    std::vector<nlohmann::json> out;
    const nlohmann::json found = ControlJson("GET", "/events?what=api&mac=" + macs[i]);
    for (const auto& e : found["events"]) {
      if (endpoint.empty() || e["name"] == endpoint) out.push_back(e);
    }
    return out;
  }
  // Waits (up to `ms`) for a journal entry after `after` of device i; the entry or null.
  nlohmann::json WaitFor(int i, const std::string& endpoint, int ms) const {
    auto r = ControlJson("GET", "/events?what=api&name=" + endpoint + "&mac=" + macs[i] +
                                    "&waitMs=" + std::to_string(ms));
    return r["events"].empty() ? nlohmann::json() : r["events"][0];
  }

  std::vector<std::string> ips, macs;

 private:
  std::unique_ptr<tavri::testing::Child> child_;
  std::string control_;
};

// Stands in for the text-to-speech service: writes the announcement file
// into the alarm directory, or fails when told to.
class FileTTS : public TTS {
 public:
  explicit FileTTS(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Result<std::string> GetTTSContent(const std::string& text) override {
    std::lock_guard lock(mu_);
    texts.push_back(text);
    if (fail) return Error::New("speech service unavailable");
    const std::string name = "tts_test.mp3";
    std::ofstream(dir_ / name) << "spoken:" << text;
    return name;
  }
  bool fail = false;
  std::vector<std::string> texts;

 private:
  std::mutex mu_;
  std::filesystem::path dir_;
};

// device-sim on addresses no other running test holds: each test case (ctest
// may run them side by side) draws its own, and draws again when they are taken.
inline std::unique_ptr<DeviceSim> StartDeviceSim(int count) {
  static unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u;
  for (int attempt = 0; attempt < 12; ++attempt) {
    seed = seed * 1103515245u + 12345u;
    const int first = 30 + static_cast<int>((seed >> 8) % (250 - 30 - count));
    auto sim = std::make_unique<DeviceSim>(count, first);
    if (sim->Ok()) return sim;
  }
  return nullptr;
}

class AlarmFixture : public device::testing::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    if (IsSkipped()) return;
    Build();
    sim_ = StartDeviceSim(2);
    ASSERT_TRUE(sim_) << "device-sim did not start";
    http_ = toolkit::http::HttpClient::New(log("http.client"), "tavri-play", "test");
  }

  // An agent over `alarm_` (or the given section).
  std::unique_ptr<AlarmAgent> Agent(nlohmann::json section = nullptr) {
    if (section.is_null())
      section = nlohmann::json{{"path", alarm_.Path().string()}, {"firmwarePort", kApiPort}};
    return std::make_unique<AlarmAgent>(log("alarm"), *core_, toolkit::Config(section), http_);
  }

  // A stored device at `ip`.
  device::Device StoreAt(const std::string& name, const std::string& ip,
                         const device::State& state = device::kConnected,
                         const std::string& platform = "TPL-PORT") {
    device::Device d;
    d.ID = toolkit::NewUUID();
    d.Name = name;
    d.Mac = device::testing::RunMac();
    d.IP = ip;
    d.Platform = platform;
    d.SysID = "aa04";
    d.Firmware = "4.2.1";
    d.State = state;
    d.Username = "ubnt";
    d.Password = "secret";
    EXPECT_FALSE(repo_->Create(d));
    return d;
  }
  // A discovered candidate at `ip`.
  device::NewDevice DiscoverAt(const std::string& name, const std::string& ip,
                               const std::string& platform = "FEN", std::string id = "") {
    device::NewDevice n;
    n.Mac = device::testing::RunMac();
    n.ID = id.empty() ? *device::DeviceID(device::testing::kAppID, n.Mac) : id;
    n.Name = name;
    n.Platform = platform;
    n.SysID = "aa03";
    n.IP = ip;
    n.State = device::kReadyToAdd;
    manager_->Discovery()->Add(n);
    return n;
  }

  void WriteAlarm(const std::string& rel, const std::string& bytes) {
    const auto p = alarm_.Path() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

  tavri::testing::TempDir alarm_;
  std::unique_ptr<DeviceSim> sim_;
  std::shared_ptr<toolkit::http::HttpClient> http_;
};

}  // namespace tavri::business::audio::testing
