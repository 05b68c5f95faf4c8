#pragma once
// What the simulated console core knows and answers: the `info` body, the
// user table, shared tokens, each application's device list, the replies of
// its local HTTP endpoints, and a record of everything it received. One
// mutex guards it all; every operation may be called from any thread.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "toolkit/error.hpp"
#include "wire/dcpv4_message.hpp"
#include "wire/json_limits.hpp"

namespace tavri::tools::console_sim {

using Json = wire::Json;

// One diagnostic line on standard error ("console-sim: ..."); standard
// output carries only the ready line.
void Log(std::string_view line);

// The non-loopback interface address the console reports (never bound).
struct ReportedAddress {
  std::string address;  // "192.0.2.10"
  std::string netmask;  // "255.255.255.0"
  std::string cidr;     // "192.0.2.10/24"
};

// "a.b.c.d/len" with an IPv4 address and a prefix length of 0 to 32.
Result<ReportedAddress> ParseReportedAddress(std::string_view text);

// The reply of one local HTTP endpoint.
struct HttpReply {
  unsigned status = 200;
  std::string body;
};

// The endpoints whose reply the control API chooses.
enum class Endpoint { kCloudDM, kConsoleList, kMessageBox };

class SimState {
 public:
  explicit SimState(const ReportedAddress& address);

  // The response to one IPC request: same id, errorCode 0 and the result in
  // the body, or a non-zero errorCode with an error text. The request is
  // recorded first.
  wire::dcpv4::Response Answer(const wire::dcpv4::Request& request);

  Json Info() const;
  // Applies a JSON merge patch to the info body and returns the result.
  Json PatchInfo(const Json& patch);

  void SetUser(const std::string& id, Json user);
  bool RemoveUser(const std::string& id);
  Json Users() const;
  // Shared tokens handed out and not revoked, with their configuration.
  Json Tokens() const;
  // The device list kept for `application` (empty list when none).
  Json Devices(const std::string& application) const;
  // Every IPC request received, in order: {id, action, body}.
  Json Requests() const;
  // Every request to the local HTTP endpoints, in order: {method, target, body}.
  Json HttpRequests() const;
  // The payloads published to the message box, in order.
  Json Messages() const;
  void ClearRecords();

  // The local HTTP endpoints of the console core.
  HttpReply CloudDM(const std::string& target, const std::string& body);
  HttpReply ConsoleList(const std::string& target);
  HttpReply MessageBox(const std::string& target, const std::string& body);
  HttpReply CloudStatus(const std::string& target);

  // Chooses an endpoint's reply: {"status": N} with one of "result" (cloud DM:
  // the Result text), "consoles" (console list: the JSON list), "error" (any
  // JSON, sent as the body) or "raw" (a text sent as it is).
  Error SetReply(Endpoint endpoint, const Json& config);
  Json Reply(Endpoint endpoint) const;
  Json PatchCloudStatus(const Json& patch);

 private:
  struct Outcome {
    wire::binme::Content result;
    int error_code = 0;
    std::string error;
  };
  Outcome dispatch(const std::string& action, const wire::binme::Content& body);
  void recordHttp(std::string_view method, const std::string& target, const std::string& body);

  mutable std::mutex mu_;
  Json info_;
  std::map<std::string, Json> users_;
  Json tokens_ = Json::array();          // [{token, config}]
  std::map<std::string, Json> devices_;  // application → [device]
  Json requests_ = Json::array();
  Json http_requests_ = Json::array();
  Json messages_ = Json::array();
  std::map<Endpoint, Json> replies_;
  Json cloud_status_;
};

}  // namespace tavri::tools::console_sim
