#pragma once
// One simulated audio device with every channel the console uses: discovery,
// the HTTPS adoption endpoint, the call-back WebSocket, and MQTT actions and
// reports through the broker. It keeps what it is told, and a script lets
// tests make it refuse, stay silent, answer late or fail.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cover_store.hpp"
#include "http_server.hpp"
#include "journal.hpp"
#include "sim_device.hpp"
#include "toolkit/error.hpp"
#include "toolkit/net/runtime.hpp"
#include "wire/binme_message.hpp"

namespace tavri::tools::device_sim {

// Settings shared by the whole fleet (command-line flags).
struct FleetOptions {
  std::uint16_t adopt_port = 8080;  // 0: no adoption endpoint
  std::string factory_user;         // empty: every adoption login is refused
  std::string factory_password;
  std::string mqtt_url;  // overrides the broker named at adoption
  std::filesystem::path state_dir;
  std::chrono::milliseconds reboot_delay{2000};
  std::chrono::milliseconds mqtt_retry{500};
  // When set (127.0.0.0/8), call-backs go to this address, keeping each
  // console entry's port and path: inside a network namespace the console
  // names an address of its own that the devices must not dial directly.
  std::string callback_host;
  // Plain HTTP port of the upload script "/upload.sh" and the cover pictures (0: none).
  std::uint16_t upload_port = 80;
  // False: no discovery sockets at all (a fleet that only serves HTTP(S)).
  bool discovery = true;
};

// How a device misbehaves on purpose; the default is a well-behaved device.
struct Script {
  unsigned adopt_status = 0;  // answer adoption requests with this status (0: normally)
  bool adopt_refused = false;  // the adoption endpoint stops listening: connections are refused
  bool adopt_silent = false;  // read adoption requests, never answer, never call back
  bool callback = true;       // false: accept adoption but never call back
  std::uint32_t delay_ms = 0; // answer adoption, call-back requests and actions this late
  bool actions_silent = false;  // record actions, neither carry them out nor answer
  Json fail = Json::object();   // action -> {"errorCode": N, "error": text}
  std::optional<std::uint32_t> reboot_ms;  // offline time of a reboot (default: the flag)
  // While connected, publish an "info" event this often (0: never); its
  // `source` is "tick-<n>-<unix microseconds at publish>", so that a listener
  // can tell order, loss and latency of each report.
  std::uint32_t info_tick_ms = 0;
  // While connected, publish a "groups" event with the kept list this often
  // (0: never); the state's `groupsTicks` counts them.
  std::uint32_t groups_tick_ms = 0;
  // Audio API endpoints ("alarm-manager", "file-list", "talk-pa", "upload",
  // and "cover" for the pictures)
  // answered with a scripted status: {"status": N, "times": K}. A 2xx
  // status still carries the request out; K > 0 ends the entry after K answers.
  Json api = Json::object();

  Json ToJson() const;
  // This script with the members of `patch` applied; an error for a member
  // of the wrong type or an unknown one.
  Result<Script> Patched(const Json& patch) const;
};

class AudioDevice : public std::enable_shared_from_this<AudioDevice> {
 public:
  static std::shared_ptr<AudioDevice> Create(toolkit::net::Runtime& runtime,
                                             SimDeviceProfile profile, SimNetwork net,
                                             const FleetOptions& options, Journal& journal,
                                             SimLog log);
  ~AudioDevice();
  AudioDevice(const AudioDevice&) = delete;
  AudioDevice& operator=(const AudioDevice&) = delete;

  // Discovery sockets and the adoption endpoint.
  Error Start();
  // Closes every socket and the MQTT connection; blocks briefly.
  void Stop();

  // 12 upper-case hex digits.
  const std::string& Mac() const { return mac_; }
  const SimDeviceProfile& Profile() const { return profile_; }
  // Everything it keeps, for the control API; never a password.
  Json View() const;

  Result<Json> SetScript(const Json& patch);
  Json ResetScript();

  // Publishes an event on the status topic; an error when not connected.
  Error Report(const std::string& name, wire::binme::Content body);
  // Ends the MQTT connection so that the broker publishes the last will;
  // connects again after `reconnect_after` when given.
  Error DropMqtt(std::optional<std::chrono::milliseconds> reconnect_after);
  // Connects (again) to the broker of its adoption.
  Error ConnectMqtt();

  // The pictures it serves on the plain-HTTP port (GET of any path but the
  // upload script's).
  CoverStore& Covers() { return covers_; }

 private:
  struct State;
  struct Link;

  AudioDevice(toolkit::net::Runtime& runtime, SimDeviceProfile profile, SimNetwork net,
              const FleetOptions& options, Journal& journal, SimLog log);

  // Listens on the adoption endpoint (again).
  Error openAdoptEndpoint();
  // Closes the adoption endpoint, or listens again.
  Error refuseAdoption(bool refuse);
  void onAdoptRequest(const HttpRequest& request, Respond respond);
  // The audio API on the HTTPS port and the upload script on plain HTTP.
  void onApiRequest(const std::string& endpoint, const HttpRequest& request, Respond respond);
  void onUploadRequest(const HttpRequest& request, Respond respond);
  void onCoverRequest(const HttpRequest& request, Respond respond);
  // The scripted status of an endpoint, counting the answer; caller holds mu_.
  std::optional<unsigned> scriptedStatus(const std::string& endpoint);
  void startCallback(std::vector<std::string> hosts, std::string token);
  void onCallbackFrame(std::uint64_t session, std::vector<std::uint8_t> frame);
  void onCallbackRequest(std::uint64_t session, const std::string& id, const std::string& action,
                         const wire::binme::Content& body);
  void sendCallback(std::uint64_t session, std::vector<std::uint8_t> frame);

  void onMqttConnected(std::uint64_t generation);
  void onMqttLost(std::uint64_t generation, const std::string& cause);
  void onAction(std::uint64_t generation, std::vector<std::uint8_t> payload);
  void runAction(const std::string& id, const std::string& action, const wire::binme::Content& body);
  // Carries out an action; the response's error code, text and result.
  struct Outcome {
    std::int64_t code = 0;
    std::string error;
    wire::binme::Content result = Json::object();
    std::function<void()> then;  // follow-up after the response went out
  };
  Outcome apply(const std::string& action, const wire::binme::Content& body);

  void publish(const wire::binme::Message& message);
  void publishEvent(const std::string& name, wire::binme::Content body);
  void publishState();
  void respond(const std::string& id, const std::string& action, const Outcome& outcome);

  // MQTT link changes run on the worker pool, one at a time per device.
  void linkUp(std::string broker);
  void linkDown(bool with_will);
  void reboot(std::chrono::milliseconds offline);
  void factoryReset();
  // Fetches and checks the image, then reboots into its version; a bad image
  // is reported in an "error" event and the running version stays.
  void upgrade(const std::string& url);

  void after(std::chrono::milliseconds delay, std::function<void()> fn);
  void note(const std::string& what, const std::string& name, Json detail = Json::object());
  void say(const std::string& text) const;

  // The periodic reports of the script; a new generation ends the old one.
  enum class Ticker { kInfo = 0, kGroups = 1 };
  void restartTicker(Ticker which);
  void tick(Ticker which, std::uint64_t generation, std::chrono::milliseconds period);

  Json infoReport() const;       // caller holds mu_
  Json extraInfoReport() const;  // caller holds mu_

  toolkit::net::Runtime& runtime_;
  const SimDeviceProfile profile_;
  const FleetOptions& options_;
  Journal& journal_;
  const SimLog log_;
  const std::string mac_;
  const std::string ip_;
  const std::filesystem::path dir_;
  std::unique_ptr<SimDevice> discovery_;
  std::mutex server_mu_;  // guards adopt_server_ while a script closes or reopens it
  std::unique_ptr<HttpServer> adopt_server_;
  std::unique_ptr<HttpServer> upload_server_;
  CoverStore covers_;

  mutable std::mutex mu_;
  std::unique_ptr<State> state_;
  std::unique_ptr<Link> link_;
};

}  // namespace tavri::tools::device_sim
