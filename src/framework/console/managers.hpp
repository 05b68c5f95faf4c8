#pragma once
// The small managers the application hands to the rest of the service, each
// over the console calls with a topic logger of its own: e-mail, message box,
// shared tokens and the cloud API (relay of direct messages, console list).
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "framework/console/calls.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::framework::console {

// The topic loggers the application creates for the managers.
inline constexpr std::string_view kEmailManagerLogger = "EmailManager";
inline constexpr std::string_view kMessageBoxManagerLogger = "MessageBoxManager";
inline constexpr std::string_view kSharedTokenManagerLogger = "sharedTokenManager";
inline constexpr std::string_view kCloudAPIManagerLogger = "cloudAPIManager";

class EmailManager {
 public:
  EmailManager(Calls& calls, std::shared_ptr<toolkit::Logger> log);
  Error SendEmail(std::string_view topic, const wire::Json& payload);

 private:
  Calls& calls_;
  std::shared_ptr<toolkit::Logger> log_;
};

class MessageBoxManager {
 public:
  MessageBoxManager(Calls& calls, std::shared_ptr<toolkit::Logger> log);
  Error SendEvent(const MessageBoxEvent& event);

 private:
  Calls& calls_;
  std::shared_ptr<toolkit::Logger> log_;
};

class SharedTokenManager {
 public:
  SharedTokenManager(Calls& calls, std::shared_ptr<toolkit::Logger> log);
  // The new token; it is never logged.
  Result<std::string> Create(const sharedtoken::Config& config);
  Error Revoke(const std::string& token);

 private:
  Calls& calls_;
  std::shared_ptr<toolkit::Logger> log_;
};

// A failure the console core reported for a cloud call. Its text is "%d: %s".
struct CloudError {
  int StatusCode = 0;
  std::string Message;
  Error AsError() const { return Errorf("{}: {}", StatusCode, Message); }
};

template <class T>
using CloudResult = DetailedResult<T, CloudError>;

struct DMResponse {
  std::string Result;
};

struct Application {
  std::string Name, Version, Status, State;
  bool operator==(const Application&) const = default;
};

// One console of the user's console list.
struct ConsoleInfo {
  std::string DeviceID, VelmoVersion, FirmwareVersion, ConsoleType, ConsoleName, ConsoleState;
  std::string IP, DirectConnectDomain;
  std::vector<Application> Applications;
  std::map<std::string, std::vector<std::string>> UserPermissions;
  bool operator==(const ConsoleInfo&) const = default;
};

// What the cloud relay's direct-message request yields: the status to answer
// with, the answer's text and the error, if any.
struct DMReply {
  int StatusCode = 0;
  std::string Text;
  Error Err;
};

// Handles direct messages that the cloud relays to the application.
class DMListener {
 public:
  virtual ~DMListener() = default;
  virtual DMReply OnCloudDM(std::stop_token stop, const std::string& body) = 0;
};

inline const Error ErrNoDMListener = Error::Sentinel("no DM listener registered");

class CloudAPIManager {
 public:
  CloudAPIManager(Calls& calls, std::shared_ptr<toolkit::Logger> log);

  CloudResult<DMResponse> SendDM(std::stop_token stop, const std::string& device_id,
                                 const std::string& user_sso_id, const wire::Json& payload);
  // The user's consoles: a console not "connected" is "disconnected", and an
  // application whose status is not "ok" is "offline".
  CloudResult<std::vector<ConsoleInfo>> GetConsoleList(std::stop_token stop,
                                                       const std::string& user_sso_id);

  // Replaces the listener (none: nullptr).
  void RegisterDM(std::shared_ptr<DMListener> listener);
  // 404 with ErrNoDMListener while no listener is registered.
  DMReply RequestDM(std::stop_token stop, const std::string& body);

 private:
  // The console core's error text in a failed reply's body.
  std::string velmoErrorMessage(const VelmoHTTPAPIError& err) const;

  Calls& calls_;
  std::shared_ptr<toolkit::Logger> log_;
  // Registered at start-up, read by request handlers on other threads.
  std::mutex mu_;
  std::shared_ptr<DMListener> listener_;
};

}  // namespace tavri::framework::console
