/*
 * Builds and sends what a device needs to be adopted by the console. AdoptionRequest and the two
 * autolink builders return a Requester that has not been sent yet; SendRequest carries it out over
 * HTTP through the Transport that the requesters share. Once a device is connected on the device
 * socket, SendCertificate and SendAdoptionInfo push binary messages to it, addressed by MAC.
 * AutolinkRequest files a token in tokens_ for the device's MAC, and ValidateAutolinkToken later
 * looks it up with that MAC.
 */
#include "framework/adoption/manager.hpp"

#include <arpa/inet.h>
#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "framework/adoption/certs.hpp"
#include "framework/adoption/tar.hpp"
#include "toolkit/json.hpp"
#include "toolkit/quote.hpp"
#include "wire/dcpv4_message.hpp"

namespace tavri::framework::adoption {
namespace {

namespace fs = std::filesystem;
namespace dcpv4 = wire::dcpv4;

// Turns the configured interface limit into a count: 2.9 gives 2, while 0.5, zero and negatives
// give 0. The cap comes before the cast because converting a double that does not fit the integer
// type is undefined behaviour.
std::size_t wholeCount(double value) {
  if (!(value > 0)) return 0;  // also NaN
  if (value >= 1e9) return 1000000000;
  return static_cast<std::size_t>(value);
}

// A MAC names the temporary directory, so it must stay one path component.
Error checkMacForPath(const std::string& mac) {
  // A NUL would end the C string that mkdtemp reads before its XXXXXX suffix. A name such as ..
  // needs no case of its own, since the suffix turns it into an ordinary name.
  if (mac.empty() || mac.find('/') != std::string::npos || mac.find('\0') != std::string::npos) {
    return Errorf("invalid device mac {}", Quote(mac));
  }
  return {};
}

// An empty file gives an empty string: inserting nothing sets the fail state on buf, not on in,
// and only in is checked.
Result<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: {}", path.string(), std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Errorf("read {}: {}", path.string(), std::strerror(errno));
  return buf.str();
}

Result<std::string> binmeBytes(const dcpv4::Request& request) {
  auto bytes = request.Message().Binme().Build();
  if (!bytes) return bytes.Err();
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

// Fields not read here, among them the device scheme and port, the controller URL, the timeouts
// and temp_dir, keep the defaults from ManagerOptions.
ManagerOptions OptionsFromConfig(const toolkit::Config& root) {
  ManagerOptions o;
  o.app_name = root.GetString("manifest.name");
  o.version = root.GetString("version");
  o.max_interfaces = root.GetFloat("adoption.maxInterfaces");
  o.mqtt_host = root.GetString("mqtt.host");
  o.broker_cert = root.GetString("mqtt.brokerCert");
  o.broker_key = root.GetString("mqtt.brokerKey");
  o.http_port = root.GetString("http.public.port");
  return o;
}

std::int64_t BrokerPort(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos)
    rest.remove_prefix(scheme + 3);
  // The path goes before the user part is looked for, so an @ in the path or query cannot be taken
  // for the end of the user name.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view port;
  // An IPv6 literal has colons of its own, so a port counts only directly after the closing
  // bracket: [host]:1883 gives 1883 and [host] alone gives 0.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
      return 0;
    port = rest.substr(close + 2);
  } else {
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return 0;
    port = rest.substr(colon + 1);
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit, so end has to reach the end of the
  // text: 1883x is refused. It also accepts a minus sign, hence the check below zero.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value < 0 ||
      value > 65535) {
    return 0;
  }
  return value;
}

// The initialisers of max_interfaces_ and tokens_ read options_, which works because options_ is
// declared before them in the class.
Manager::Manager(ManagerOptions options, std::shared_ptr<toolkit::Logger> log,
                 toolkit::websocket::Server& ws, AppIdFunc application_id)
    : options_(std::move(options)),
      log_(std::move(log)),
      ws_(ws),
      application_id_(std::move(application_id)),
      max_interfaces_(wholeCount(options_.max_interfaces)),
      tokens_(options_.tokens) {
  // Filled here, then kept as a pointer to const: requesters share it and keep it alive for as
  // long as they exist.
  auto transport = std::make_shared<Transport>();
  transport->client = toolkit::http::HttpClient::New(log_, options_.app_name, options_.version);
  transport->log = log_;
  transport->device_scheme = options_.device_scheme;
  transport->device_port = options_.device_port;
  transport->controller_url = options_.controller_url;
  transport->connect_timeout = options_.connect_timeout;
  transport->request_timeout = options_.request_timeout;
  transport_ = std::move(transport);
}

Result<std::vector<std::string>> Manager::ConsoleAddresses(const std::string& device_ip) const {
  auto hosts = options_.list_hosts();
  if (!hosts) return Errorf("retrieving hosts: {}", hosts.Err());
  return console::GetHostIPs(max_interfaces_, *hosts, device_ip);
}

Result<std::string> Manager::facingAddress(const std::string& device_ip) const {
  auto addresses = ConsoleAddresses(device_ip);
  if (!addresses) return addresses.Err();
  // The first address that parses wins, which keeps the order of preference from ConsoleAddresses.
  for (const auto& address : *addresses) {
    in_addr a{};
    if (::inet_pton(AF_INET, address.c_str(), &a) == 1) return address;
  }
  // The device would be told to connect back nowhere.
  return Errorf("no console IPv4 address to offer device ip[{}]", device_ip);
}

Result<std::unique_ptr<Requester>> Manager::AdoptionRequest(const std::string& device_ip,
                                                            const std::string& username,
                                                            const std::string& password,
                                                            const std::string& token,
                                                            const std::string& ws_path) const {
  auto addresses = ConsoleAddresses(device_ip);
  if (!addresses) return addresses.Err();
  Request body;
  body.username = username;
  body.password = password;
  // Address A, port 80 and path /v1/wss give A:80/api/v1/wss. The order is kept, since the device
  // gets the best address first.
  for (const auto& address : *addresses) {
    body.hosts.push_back(fmt::format("{}:{}/api{}", address, options_.http_port, ws_path));
  }
  body.token = token;
  // The id comes through the callback for each request, so a changed setting takes effect without
  // a new Manager.
  body.console_app_id = application_id_();
  body.console_app = options_.app_name;
  return std::unique_ptr<Requester>(
      std::make_unique<AdoptionRequester>(transport_, device_ip, std::move(body)));
}

Result<std::unique_ptr<Requester>> Manager::autolinkRequest(std::string_view autolink,
                                                            std::string element_info) const {
  // The stored record supplies the two MACs; its element_info is overwritten with the caller's.
  // That text travels as a string member, so it ends up as JSON quoted inside JSON.
  auto body = DecodeAutolinkRecord(autolink);
  if (!body) return Errorf("unmarshalling autolink payload: {}", body.Err());
  body->element_info = std::move(element_info);
  return std::unique_ptr<Requester>(
      std::make_unique<AutolinkRequester>(transport_, std::move(*body)));
}

Result<std::unique_ptr<Requester>> Manager::AutolinkRequest(const std::string& device_ip,
                                                            const std::string& mac,
                                                            std::string_view autolink,
                                                            const std::string& ws_path) const {
  auto host = facingAddress(device_ip);
  if (!host) return host.Err();
  // The record is checked before a token is filed for a request that cannot be built.
  if (auto record = DecodeAutolinkRecord(autolink); !record) {
    return Errorf("unmarshalling autolink payload: {}", record.Err());
  }
  const std::string app_id = application_id_();
  auto token = aesEncrypt(app_id, app_id);
  if (!token) return Errorf("generating autolink aes token: {}", token.Err());
  // The payload carries the key that Insert returns, and ValidateAutolinkToken needs that key
  // together with the same MAC.
  const std::string key = tokens_.Insert(*token, mac);

  nlohmann::ordered_json info;
  info["token"] = key;
  info["host"] = *host;
  info["port"] = options_.http_port;
  info["path"] = "/api" + ws_path;
  return autolinkRequest(autolink, toolkit::json::Dump(info));
}

Result<std::unique_ptr<Requester>> Manager::AutolinkStandaloneRequest(
    std::string_view autolink) const {
  // Standalone linking names no console, so no token is filed and no address is looked up.
  nlohmann::ordered_json info;
  info["mode"] = "standalone";
  return autolinkRequest(autolink, toolkit::json::Dump(info));
}

Error Manager::SendRequest(const Requester& request) const {
  if (Error err = request.Send()) {
    // The error text can contain the peer's response body, so it is quoted before it is logged.
    log_->Error("sending adoption request: {}", Quote(err.Text()));
    return err;
  }
  return {};
}

Error Manager::SendCertificate(const std::string& mac) const {
  if (Error err = checkMacForPath(mac)) return err;
  std::error_code ec;
  // An explicit temp_dir leaves ec clear; a failed lookup of the system directory sets it, and
  // mkdtemp is then not called.
  const fs::path root = options_.temp_dir.empty() ? fs::temp_directory_path(ec) : options_.temp_dir;
  std::string pattern = (root / (mac + "XXXXXX")).string();
  // mkdtemp replaces the X characters in pattern with a unique suffix and creates the directory
  // for its owner alone, which matters because private keys are written below it.
  if (ec || !::mkdtemp(pattern.data())) {
    const Error err =
        ec ? Error::New(ec.message()) : Errorf("mkdtemp {}: {}", pattern, std::strerror(errno));
    log_->Error("Failed to create temp dir for certificate: {}", err);
    return err;
  }
  const fs::path dir = pattern;

  // The work sits in a lambda so that each early return still reaches the removal of the directory
  // below.
  const auto send = [&]() -> Error {
    const fs::path etc = dir / "etc";
    if (Error err = GenCerts(options_.broker_cert, options_.broker_key, mac, etc)) {
      return Errorf("generating certs for mqtt device: {}", err);
    }
    // The archive lies beside etc, not under it, so Tar's walk does not meet the file it is
    // writing.
    const fs::path archive = dir / kCertBundleName;
    if (Error err = Tar(archive, etc, TarOptions{.gzip = true}))
      return Errorf("creating tgz file: {}", err);
    auto bytes = readFile(archive);
    if (!bytes) return Errorf("reading tgz file: {}", bytes.Err());

    log_->Info("Sending certificate file to mac: {}", mac);
    auto request = dcpv4::Request::New("addCerts");
    request.SetPayload(wire::binme::Buffer(bytes->begin(), bytes->end()));
    auto message = binmeBytes(request);
    if (!message) {
      log_->Error("failed to build binary message");
      return message.Err();
    }
    if (Error err = ws_.Send(mac, std::move(*message))) {
      log_->Error("failed to send certificate files to mac {}, {}", mac, err);
      return err;
    }
    return {};
  };
  Error result = send();

  // A failed clean-up is logged, yet the caller still gets the outcome of the sending.
  fs::remove_all(dir, ec);
  if (ec) log_->Error("error clearing tmp folder: {}", ec.message());
  return result;
}

// The adoption request lists several addresses; this message names the single one that
// facingAddress picks, and nothing is sent when there is none.
Error Manager::SendAdoptionInfo(const std::string& mac, const std::string& device_ip,
                                const std::string& ssh_username,
                                const std::string& ssh_password) const {
  AdoptionInfo info;
  info.controller_port = BrokerPort(options_.mqtt_host);
  auto address = facingAddress(device_ip);
  if (!address) return address.Err();
  info.controller_uid = application_id_();
  info.controller_ip = *address;
  info.ssh_username = ssh_username;
  info.ssh_password = ssh_password;

  auto request = dcpv4::Request::New("adopt");
  request.SetPayload(wire::Json(info.ToJson()));
  auto message = binmeBytes(request);
  if (!message) {
    log_->Error("failed to build binary message");
    return message.Err();
  }
  log_->Info("Sending adoption info to device with mac {}", mac);
  if (Error err = ws_.Send(mac, std::move(*message))) {
    log_->Error("failed to sendAdoptionInfo, mac {}, {}", mac, err);
    return err;
  }
  return {};
}

// Posts the two MACs of the stored record back to the controller URL with the done flag. The last
// argument of PostJson keeps certificate checks on, as the peer is not a device.
Error Manager::StopWifiProbe(std::string_view autolink) const {
  auto body = DecodeProbeStop(autolink);
  if (!body) return Errorf("decoding autolink: {}", body.Err());
  auto resp =
      transport_->PostJson(options_.controller_url, toolkit::json::Dump(body->ToJson()), false);
  if (!resp) return resp.Err();
  if (!resp->Success())
    return Errorf("status code[{}] with response[{}]", resp->status, resp->body);
  return {};
}

Result<std::string> Manager::ValidateAutolinkToken(std::string_view key, std::string_view token_key,
                                                   std::string_view mac) const {
  // AutolinkRequest passes the application id as both arguments of aesEncrypt, so key has to be
  // that id for its tokens to decrypt.
  auto token = tokens_.Retrieve(token_key, mac);
  if (!token) return token.Err();
  return aesDecrypt(*token, key);
}

Error Manager::VerifyClient(const toolkit::http::Request& req) const {
  if (!req.tls) return Error::New("tls missing from req");
  const std::string protocol = req.Header("sec-websocket-protocol");
  // The header is compared as a whole, so a client that offers a list of sub-protocols is refused
  // even when dcp4 is among them.
  if (protocol != kWssProtocol) return Errorf("invalid wss protocol[{}]", protocol);
  return {};
}

}  // namespace tavri::framework::adoption
