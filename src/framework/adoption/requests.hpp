#pragma once
// The bodies the adoption transport sends, and the requesters that carry an
// adoption request to a wired device or an automatic-linking request to the
// console's network controller application.
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/error.hpp"
#include "toolkit/http/client.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::framework::adoption {

inline constexpr std::string_view kAdoptPath = "/api/adopt";
inline constexpr std::string_view kReAdoptPath = "/api/re-adopt";
inline constexpr std::string_view kElementAdoptPath = "/element_adopt";

// The adoption request a wired device receives.
struct Request {
  std::string username;
  std::string password;
  std::vector<std::string> hosts;  // "<ip>:<port>/api<ws path>", best first
  std::string token;
  std::string protocol = "wss";
  int mode = 0;
  std::string console_app_id;
  std::string console_app;
  std::string timezone;

  nlohmann::ordered_json ToJson() const;
};

// The automatic-linking request the network controller application receives.
struct AutolinkReq {
  std::string ap_mac;
  std::string element_info;  // a JSON text
  std::string sta_mac;

  nlohmann::ordered_json ToJson() const;
  // The record with its field names for logs; element_info carries the token
  // key and is never shown.
  std::string LogText() const;
};

// The payload of the "adopt" request on the device socket. Empty texts and a
// zero port are left out.
struct AdoptionInfo {
  std::string controller_uid;
  std::string controller_ip;
  std::int64_t controller_port = 0;
  std::string ssh_username;
  std::string ssh_password;

  nlohmann::ordered_json ToJson() const;
};

// The stored autolink record of a device, read the way the controller
// application wrote it (members matched without regard to case).
Result<AutolinkReq> DecodeAutolinkRecord(std::string_view record);

// The body that stops a linked device's wireless probe.
struct ProbeStop {
  std::string ap_mac;
  std::string sta_mac;
  bool done = true;  // unless the record itself says otherwise

  nlohmann::ordered_json ToJson() const;
};

Result<ProbeStop> DecodeProbeStop(std::string_view record);

// Where and how requests go out; shared by the manager and its requesters.
struct Transport {
  std::shared_ptr<toolkit::http::HttpClient> client;
  std::shared_ptr<toolkit::Logger> log;
  std::string device_scheme;
  std::uint16_t device_port = 0;
  std::string controller_url;  // the controller application's "/element_adopt"
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds request_timeout{0};

  // POSTs a JSON body. Redirects are answers like any other: the body holds
  // credentials and tokens meant for this peer only.
  Result<toolkit::http::ClientResponse> PostJson(const std::string& url, std::string body,
                                                 bool device) const;
};

class Requester {
 public:
  virtual ~Requester() = default;
  // Sends the request; any status outside 200-299 is an error.
  virtual Error Send() const = 0;
  // Asks a device that was adopted before to be adopted again; nothing for
  // automatic linking.
  virtual void ReAdopt() = 0;
  // The JSON body as it will be sent.
  virtual nlohmann::ordered_json Payload() const = 0;
};

class AdoptionRequester final : public Requester {
 public:
  AdoptionRequester(std::shared_ptr<const Transport> transport, std::string device_ip, Request body)
      : transport_(std::move(transport)),
        device_ip_(std::move(device_ip)),
        body_(std::move(body)) {}

  Error Send() const override;
  void ReAdopt() override { endpoint_ = kReAdoptPath; }
  nlohmann::ordered_json Payload() const override { return body_.ToJson(); }

  const Request& Body() const { return body_; }
  std::string_view Endpoint() const { return endpoint_; }

 private:
  std::shared_ptr<const Transport> transport_;
  std::string device_ip_;
  Request body_;
  std::string_view endpoint_ = kAdoptPath;
};

class AutolinkRequester final : public Requester {
 public:
  AutolinkRequester(std::shared_ptr<const Transport> transport, AutolinkReq body)
      : transport_(std::move(transport)), body_(std::move(body)) {}

  Error Send() const override;
  void ReAdopt() override {}
  nlohmann::ordered_json Payload() const override { return body_.ToJson(); }

  const AutolinkReq& Body() const { return body_; }

 private:
  std::shared_ptr<const Transport> transport_;
  AutolinkReq body_;
};

}  // namespace tavri::framework::adoption
