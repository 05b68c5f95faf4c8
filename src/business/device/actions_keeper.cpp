/*
 * Tracks sent actions by id: Make registers a promise, an answer, rejection or time-out settles
 * it, and Wait blocks for the outcome. `pending` decides which completion wins, while `promises`
 * holds the entries that waiters look up. A success is removed at once; a failure stays until a
 * Wait takes it or keep_failed passes. Make must precede the answer, because Resolve ignores an
 * unknown id.
 */
#include "business/device/actions_keeper.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>

namespace tavri::business::device {

namespace {

Error timeoutError(const std::string& id) {
  return Error::Wrapped(fmt::format("promise[{}] timed out", id), ErrPromiseTimeout);
}

}  // namespace

struct Keeper::State : std::enable_shared_from_this<State> {
  // `mu` guards `outcome`: unset means still open, an empty Error means success. The options and
  // deadline are set before the entry is shared and not changed afterwards.
  struct Entry {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Error> outcome;
    PromiseOptions opts;
    std::chrono::steady_clock::time_point deadline;
  };

  // Must stay declared before `pending`, whose constructor reads opts.timers.
  KeeperOptions opts;
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Entry>> promises;
  // Exactly-once completion: the first of answer, rejection and time-out wins.
  toolkit::ConcurrentRequestManager<Error> pending;

  explicit State(KeeperOptions o) : opts(std::move(o)), pending(16, opts.timers) {}

  // The pointer comparison keeps late clean-up of an old entry from removing a newer promise made
  // under the same id.
  void forget(const std::string& id, const std::shared_ptr<Entry>& e) {
    std::lock_guard lock(mu);
    auto it = promises.find(id);
    if (it != promises.end() && it->second == e) promises.erase(it);
  }

  std::shared_ptr<Entry> find(const std::string& id) const {
    std::lock_guard lock(mu);
    auto it = promises.find(id);
    return it == promises.end() ? nullptr : it->second;
  }

  // Runs on the deliverer's thread: store, wake the waiters, log; no waiting.
  void settle(const std::string& id, const std::shared_ptr<Entry>& e, Error err) {
    {
      std::lock_guard lock(e->mu);
      if (e->outcome) return;
      e->outcome = err;
    }
    // The entry's lock is already released, so the callbacks below can call the keeper without
    // deadlocking on it.
    e->cv.notify_all();
    if (!err) {
      forget(id, e);
      if (e->opts.resolve) {
        e->opts.resolve(id);
      } else if (opts.log) {
        opts.log->Info("promise[{}] resolved", id);
      }
      return;
    }
    if (e->opts.reject) {
      e->opts.reject(id, err);
    } else if (opts.log) {
      opts.log->Error("promise[{}] was rejected", id);
    }
    // The failure waits for one Wait to take it, but not for ever.
    std::weak_ptr<State> weak = weak_from_this();
    std::weak_ptr<Entry> weak_entry = e;
    opts.timers(opts.keep_failed, [weak, weak_entry, id] {
      auto self = weak.lock();
      auto entry = weak_entry.lock();
      if (self && entry) self->forget(id, entry);
    });
  }
};

Keeper::Keeper(KeeperOptions options) : state_(std::make_shared<State>(std::move(options))) {}

Keeper::~Keeper() = default;

void Keeper::Make(const std::string& id, PromiseOptions options) {
  auto e = std::make_shared<State::Entry>();
  const auto timeout = options.timeout.value_or(state_->opts.default_timeout);
  e->opts = std::move(options);
  e->deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::lock_guard lock(state_->mu);
    // Stored before registering, so that even an immediate completion finds the entry to remove.
    state_->promises[id] = e;
  }
  // Weak because the state owns `pending`, which holds this callback; a strong pointer would form
  // a cycle.
  std::weak_ptr<State> weak = state_;
  auto settle = [weak, e, id](Error err) {
    if (auto self = weak.lock()) {
      if (Is(err, toolkit::ErrRequestTimeout)) err = timeoutError(id);
      self->settle(id, e, std::move(err));
    }
  };
  // Replacing an earlier promise under the id fails that one as replaced.
  state_->pending.Register(id, toolkit::Callback<Error>{settle, settle, timeout});
}

Error Keeper::Wait(const std::string& id) {
  auto e = state_->find(id);
  // An unknown id reads as success, since a resolved promise has already been removed.
  if (!e) return {};
  std::optional<Error> out;
  {
    std::unique_lock lock(e->mu);
    // Counted from Make, not from this call: with a 5 s time-out and 1 s grace, waiting ends about
    // 6 s after Make.
    e->cv.wait_until(lock, e->deadline + state_->opts.wait_grace,
                     [&] { return e->outcome.has_value(); });
    out = e->outcome;
  }
  if (!out) {
    // If the timer has not settled it yet, Wait rejects it itself. A completion that got in first
    // keeps its outcome, which is read next.
    state_->pending.InvokeReject(id, timeoutError(id));
    std::lock_guard lock(e->mu);
    out = e->outcome.value_or(timeoutError(id));
  }
  if (*out) state_->forget(id, e);  // a failure is handed to one Wait
  return *out;
}

void Keeper::Done(const std::string& id) {
  state_->pending.InvokeResolve(id, Error{});
}

void Keeper::Resolve(const std::string& id, const wire::dcpv4::Response& response) {
  auto e = state_->find(id);
  if (!e) return;
  if (e->opts.fail_on_error_code) {
    Result<std::int64_t> code = response.ReturnCode();
    // A response without a readable code counts as success, as does code 0; a code of 5 rejects.
    if (code && *code != 0) {
      state_->pending.InvokeReject(
          id, Error::Wrapped(fmt::format("{}: errorCode {}: {}", ErrActionFailed.Text(), *code,
                                         response.ErrorMessage()),
                             ErrActionFailed));
      return;
    }
  }
  state_->pending.InvokeResolve(id, Error{});
}

void Keeper::Reject(const std::string& id, const Error& err) {
  state_->pending.InvokeReject(id, err);
}

// With the entry gone, a later Wait returns at once without an error.
void Keeper::Cancel(const std::string& id) {
  state_->pending.UnRegister(id);
  if (auto e = state_->find(id)) state_->forget(id, e);
}

// Counts open registrations, not the failures still kept in `promises`.
std::size_t Keeper::Pending() const {
  return state_->pending.Pending();
}

}  // namespace tavri::business::device
