#pragma once
// The one client of the console core service: a persistent IPC WebSocket
// carrying DCPv4 requests in binme frames, the pending requests matched to
// their responses, the console-status stream, and an "info" poll published
// through six subjects.
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/app/event_registry.hpp"
#include "framework/console/console_status.hpp"
#include "framework/console/info.hpp"
#include "framework/core/core.hpp"
#include "toolkit/net/runtime.hpp"
#include "toolkit/observer.hpp"
#include "toolkit/request_manager.hpp"
#include "toolkit/slot.hpp"
#include "toolkit/websocket/client.hpp"
#include "wire/dcpv4_message.hpp"

namespace tavri::framework::console {

inline const Error ErrNotConnected = Error::Sentinel("websocket is not connected");

// One request's outcome: the response, or why there is none.
using DcpResult = Result<wire::dcpv4::Message>;
using ResultQueue = toolkit::Slot<DcpResult>;

struct RequestOptions {
  toolkit::Duration callback_timeout{0};  // 0 or less: the default
};
using RequestOption = std::function<void(RequestOptions&)>;
RequestOption WithCallbackTimeoutOption(toolkit::Duration d);

// The time-outs and intervals of the link, settable so tests run in milliseconds.
struct VelmoOptions {
  toolkit::Duration request_timeout = std::chrono::seconds(10);
  toolkit::Duration info_every = std::chrono::seconds(3);
  // The console-status follower never retries faster than this, even when
  // retryInterval is 0.
  toolkit::Duration min_status_retry = std::chrono::seconds(1);
  toolkit::websocket::ClientOptions ws;
};

class Velmo {
 public:
  Velmo(Core& core, EventRegistry& events, toolkit::net::Runtime& runtime, VelmoOptions options = {});
  ~Velmo();
  Velmo(const Velmo&) = delete;
  Velmo& operator=(const Velmo&) = delete;

  void Connect();
  // Returns once the info poll, the status follower and the clean-up have ended.
  void Disconnect();

  std::shared_ptr<ResultQueue> SendDCP4Request(wire::dcpv4::Request req, const std::vector<RequestOption>& options = {});
  std::optional<console::Info> Info(std::stop_token stop);
  std::pair<console::Info, bool> SysInfoSnapshot() const;

  toolkit::Subject<System>& SystemPublic() { return system_public_; }
  toolkit::Subject<console::Hardware>& Hardware() { return hardware_; }
  toolkit::Subject<console::Storage>& Storage() { return storage_; }
  toolkit::Subject<console::Network>& Network() { return network_; }
  toolkit::Subject<console::Firmware>& Firmware() { return firmware_; }
  toolkit::Subject<console::ConsoleStatus>& ConsoleStatus() { return console_status_; }

  const std::string& Host() const { return host_; }
  const std::string& AppName() const { return app_name_; }
  const std::shared_ptr<toolkit::Logger>& Log() const { return log_; }

  // One incoming frame: a response completes its request, an event updates
  // its subject. Public for the socket's handlers.
  bool HandleResponseFrame(const std::string& bytes);
  void HandleFrame(const std::string& bytes);

 private:
  void pollInfo(std::stop_token stop);
  void followStatus(std::stop_token stop);

  std::shared_ptr<toolkit::Logger> log_;
  EventRegistry& events_;
  toolkit::net::Runtime& runtime_;
  VelmoOptions opt_;
  std::string host_;
  std::string grpc_address_;
  toolkit::Duration retry_interval_{};
  std::string app_name_;
  toolkit::ConcurrentRequestManager<wire::dcpv4::Message> requests_;
  std::unique_ptr<toolkit::websocket::Client> ws_;
  std::unique_ptr<StatusStream> status_stream_;

  mutable std::shared_mutex mu_;
  std::optional<console::Info> system_;

  toolkit::Subject<System> system_public_;
  toolkit::Subject<console::Hardware> hardware_;
  toolkit::Subject<console::Storage> storage_;
  toolkit::Subject<console::Network> network_;
  toolkit::Subject<console::Firmware> firmware_;
  toolkit::Subject<console::ConsoleStatus> console_status_;

  std::mutex run_mu_;
  std::stop_source stop_;
  std::vector<std::jthread> tasks_;
};

}  // namespace tavri::framework::console
