#pragma once
// The network side of adopting a device: the adoption request to a wired
// device, automatic linking through the console's network controller
// application, the autolink tokens, and, once the device has connected back
// on the device socket, its MQTT certificate bundle and adoption information.
// Every operation blocks (HTTP, files, key generation): call it from the
// worker pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/adoption/requests.hpp"
#include "framework/adoption/tokens.hpp"
#include "framework/console/hosts.hpp"
#include "toolkit/config.hpp"
#include "toolkit/error.hpp"
#include "toolkit/http/message.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/websocket/server.hpp"

namespace tavri::framework::adoption {

inline constexpr std::string_view kWssProtocol = "dcp4";
inline constexpr std::string_view kCertBundleName = "tls-cert.tgz";

struct ManagerOptions {
  std::string app_name;       // manifest.name
  std::string version;        // the root key version
  double max_interfaces = 0;  // adoption.maxInterfaces, truncated to a whole number
  std::string mqtt_host;      // mqtt.host, a URL "tcp://host:port"
  std::string broker_cert;    // mqtt.brokerCert: the parent certificate (PEM)
  std::string broker_key;     // mqtt.brokerKey: the parent key (PEM, PKCS #1)
  std::string http_port;      // http.public.port, named to devices in their call-back address

  // Peers: a device's adoption endpoint is <device_scheme>://<ip>:<device_port><path>.
  std::string device_scheme = "https";
  std::uint16_t device_port = 8080;
  std::string controller_url = "http://127.0.0.1:8080/element_adopt";
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(15);

  TokensOptions tokens;
  // The console's IPv4 addresses with their masks, in interface order.
  std::function<Result<std::vector<console::Host>>()> list_hosts = console::GetHosts;
  // Where certificate bundles are built; the system's temp dir when empty.
  std::filesystem::path temp_dir;
};

// The options from the root configuration (sections adoption, mqtt, http,
// manifest and the root key version). A key of the wrong type throws
// toolkit::ConfigError, as every start-up read does.
ManagerOptions OptionsFromConfig(const toolkit::Config& root);

// The port of a broker URL ("tcp://host:1883" gives 1883); 0 when it names none.
std::int64_t BrokerPort(std::string_view url);

class Manager {
 public:
  using AppIdFunc = std::function<std::string()>;

  // log: the topic logger "adoption". ws: the device socket's clients, keyed
  // by MAC. application_id: the applicationId application setting.
  Manager(ManagerOptions options, std::shared_ptr<toolkit::Logger> log,
          toolkit::websocket::Server& ws, AppIdFunc application_id);

  // The request asking a wired device at `device_ip` to be adopted; `ws_path`
  // is the device socket's path ("/v1/wss").
  Result<std::unique_ptr<Requester>> AdoptionRequest(const std::string& device_ip,
                                                     const std::string& username,
                                                     const std::string& password,
                                                     const std::string& token,
                                                     const std::string& ws_path) const;
  // The request asking the controller application to link the wireless
  // device `mac`; files a token bound to that MAC.
  Result<std::unique_ptr<Requester>> AutolinkRequest(const std::string& device_ip,
                                                     const std::string& mac,
                                                     std::string_view autolink,
                                                     const std::string& ws_path) const;
  Result<std::unique_ptr<Requester>> AutolinkStandaloneRequest(std::string_view autolink) const;

  // Sends; a failure is logged and returned.
  Error SendRequest(const Requester& request) const;
  // Builds the MQTT certificate bundle for `mac` and sends it to that
  // device's socket as an "addCerts" request.
  Error SendCertificate(const std::string& mac) const;
  // Sends the "adopt" request with the console's id, address and broker port
  // and the SSH login the device is to set.
  Error SendAdoptionInfo(const std::string& mac, const std::string& device_ip,
                         const std::string& ssh_username, const std::string& ssh_password) const;
  Error StopWifiProbe(std::string_view autolink) const;
  // The plain text of the token filed under `token_key` for the device `mac`.
  Result<std::string> ValidateAutolinkToken(std::string_view key, std::string_view token_key,
                                            std::string_view mac) const;
  // A device socket request must come over TLS with the sub-protocol "dcp4".
  Error VerifyClient(const toolkit::http::Request& req) const;

  // The console's addresses facing `device_ip`: those on its network first,
  // at most maxInterfaces.
  Result<std::vector<std::string>> ConsoleAddresses(const std::string& device_ip) const;

  Tokens& AutolinkTokens() const { return tokens_; }

 private:
  Result<std::string> facingAddress(const std::string& device_ip) const;
  Result<std::unique_ptr<Requester>> autolinkRequest(std::string_view autolink,
                                                     std::string element_info) const;

  ManagerOptions options_;
  std::shared_ptr<toolkit::Logger> log_;
  toolkit::websocket::Server& ws_;
  AppIdFunc application_id_;
  std::shared_ptr<const Transport> transport_;
  std::size_t max_interfaces_ = 0;
  mutable Tokens tokens_;  // guarded by its own lock
};

}  // namespace tavri::framework::adoption
