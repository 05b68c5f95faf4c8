#pragma once
// The pending-response keeper: promises by action id, for callers that need
// to know how a device answered an action. Each promise completes exactly
// once: by the device's response, by Done, or by its time-out. Completing
// never blocks the deliverer (the report receiver's thread); only Wait blocks,
// and never beyond the promise's time-out.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "toolkit/error.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/request_manager.hpp"
#include "wire/dcpv4_message.hpp"

namespace tavri::business::device {

inline const Error ErrPromiseTimeout = Error::Sentinel("promise timed out");
inline const Error ErrActionFailed = Error::Sentinel("action failed on the device");

struct PromiseOptions {
  // Unset: the keeper's default (5 s).
  std::optional<std::chrono::milliseconds> timeout;
  // Run once when the promise fails or completes; they must not block.
  // Unset: log "promise[%s] was rejected" (error) / "promise[%s] resolved" (info).
  std::function<void(const std::string& id, const Error& err)> reject;
  std::function<void(const std::string& id)> resolve;
  // A response whose errorCode is not 0 fails the promise instead of
  // completing it.
  bool fail_on_error_code = false;
};

struct KeeperOptions {
  toolkit::StartTimer timers;  // required: runs the time-outs
  std::shared_ptr<toolkit::Logger> log;
  std::chrono::milliseconds default_timeout{5000};
  // A failure waits this long for a Wait to take it, then it is forgotten.
  std::chrono::milliseconds keep_failed{60000};
  // How long a Wait goes on past the promise's time-out should its timer
  // never fire (timers already stopped at shutdown).
  std::chrono::milliseconds wait_grace{1000};
};

class Keeper {
 public:
  explicit Keeper(KeeperOptions options);
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Registers a promise under the id (an earlier one under the same id fails
  // as replaced). Register before sending what the answer is awaited for.
  void Make(const std::string& id, PromiseOptions options = {});

  // No promise under the id: success at once. Otherwise blocks until the
  // promise completes (success) or fails (its error, handed to one Wait).
  Error Wait(const std::string& id);

  // Completes the promise under the id; later calls have no effect.
  void Done(const std::string& id);

  // A device's response to the action `id`: completes its promise, or fails
  // it when the promise was made with fail_on_error_code and errorCode is not
  // 0. An id without promise is ignored.
  void Resolve(const std::string& id, const wire::dcpv4::Response& response);

  // Fails the promise under the id with err (for example when the action
  // could not be published).
  void Reject(const std::string& id, const Error& err);

  // Forgets the promise under the id without completing it (the action it
  // waited for was never sent).
  void Cancel(const std::string& id);

  // Promises not yet completed or failed.
  std::size_t Pending() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavri::business::device
