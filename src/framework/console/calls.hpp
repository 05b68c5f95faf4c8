#pragma once
// The named operations the service performs through the console core client:
// DCPv4 requests on its IPC socket (user lookup, e-mail, shared tokens, the
// device list) and HTTP calls to its local API (cloud relay of direct
// messages, console list, message box). Every call blocks its caller.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "framework/console/device_list.hpp"
#include "framework/console/velmo.hpp"
#include "toolkit/error.hpp"
#include "toolkit/http/client.hpp"
#include "wire/json_limits.hpp"

namespace tavri::framework::console {

// The reply of "getUserById".
struct User {
  bool IsOwner = false, IsSuperAdmin = false;
  std::map<std::string, std::vector<std::string>> Permissions;
  std::vector<std::string> Scopes;
  std::string SsoUUID, UniqueID;
  bool operator==(const User&) const = default;
};

namespace sharedtoken {
// How a shared token may be used; absent limits are left to the console core.
struct Config {
  std::optional<std::int64_t> ttl;
  std::optional<int> maxConnections;
};
wire::Json ToJson(const Config& c);
}  // namespace sharedtoken

// The console core answered an HTTP call with a failure, or with something
// that could not be read.
struct VelmoHTTPAPIError {
  std::string Message;
  int StatusCode = 0;
  std::string Body;
  Error RawError;

  // Its text is Message; unwrapping yields RawError.
  Error AsError() const { return Error::Wrapped(Message, RawError); }
};

// A value or an error. A failure with details of its own (a VelmoHTTPAPIError,
// a CloudError) keeps them: Err() gives the plain error, Detail() the record.
template <class T, class D>
class DetailedResult {
 public:
  DetailedResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}    // NOLINT: implicit
  DetailedResult(Error err) : v_(std::in_place_index<1>, std::move(err)) {}    // NOLINT: implicit
  DetailedResult(D detail) : v_(std::in_place_index<2>, std::move(detail)) {}  // NOLINT: implicit

  bool Ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return Ok(); }
  const T& Value() const& { return std::get<0>(v_); }
  T&& Value() && { return std::get<0>(std::move(v_)); }

  // The error; "no error" when a value is held.
  Error Err() const {
    if (v_.index() == 1) return std::get<1>(v_);
    if (v_.index() == 2) return std::get<2>(v_).AsError();
    return {};
  }
  const D* Detail() const { return std::get_if<2>(&v_); }

 private:
  std::variant<T, Error, D> v_;
};

template <class T>
using HTTPResult = DetailedResult<T, VelmoHTTPAPIError>;

// What is published on the console's message box.
class MessageBoxEvent {
 public:
  explicit MessageBoxEvent(std::string name, wire::Json payload = wire::Json::object())
      : name_(std::move(name)), payload_(std::move(payload)) {}

  const std::string& Name() const { return name_; }
  const wire::Json& Payload() const { return payload_; }
  // Puts the event's data under "data" of the payload.
  void SetData(wire::Json data) { payload_["data"] = std::move(data); }

 private:
  std::string name_;
  wire::Json payload_;
};

struct CallsOptions {
  toolkit::Duration request_timeout = std::chrono::seconds(10);
  toolkit::Duration email_timeout = std::chrono::seconds(30);
  // The cloud relay and the console list: besides the caller's stop token, so
  // that a console core that never answers cannot hold a worker for ever.
  std::chrono::milliseconds http_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds message_box_timeout = std::chrono::seconds(5);
  std::string version = "1";  // User-Agent: <application name>/<version>
};

class Calls : public DeviceListManager {
 public:
  explicit Calls(Velmo& velmo, CallsOptions options = {});

  // A user whose reply does not fully decode keeps the fields that did.
  Result<User> GetUserById(const std::string& id);
  Error SendEmail(std::string_view topic, const wire::Json& payload);
  // The token; it never appears in a log line.
  Result<std::string> CreateSharedToken(const wire::Json& payload);
  Error RevokeSharedToken(const std::string& token);
  Error UpdateDevices(const std::string& application, const std::vector<Device>& devices) override;
  Error RemoveDevice(const std::string& application, const std::string& mac) override;

  // The reply's Result text.
  HTTPResult<std::string> SendCloudDM(std::stop_token stop, const std::string& device_id,
                                      const std::string& user_sso_id, const wire::Json& payload);
  // The reply's body.
  HTTPResult<std::string> GetConsoleList(std::stop_token stop, const std::string& sso_id);
  Error SendMessageBoxEvent(const MessageBoxEvent& event);

 private:
  Result<wire::dcpv4::Message> call(std::string action, wire::binme::Content payload,
                                    toolkit::Duration timeout);
  Result<std::string> url(std::string_view path) const;

  Velmo& velmo_;
  CallsOptions opt_;
  std::shared_ptr<toolkit::Logger> log_;
  toolkit::http::HttpClient http_;
};

}  // namespace tavri::framework::console
