#pragma once
// Pending requests by id, each completed exactly once: the first of its
// answer, its rejection and its time-out removes it under its shard's lock
// and is delivered; anything later for that id finds nothing. Delivery runs
// on the caller's thread and must not block (callbacks fill a Slot), so the
// reader that delivers an answer never waits for the requester.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/error.hpp"

namespace tavri::toolkit {

using Duration = std::chrono::steady_clock::duration;

// Runs fn once after `after` unless the returned function is called first.
// The cancel function never blocks and may be called more than once.
using StartTimer = std::function<std::function<void()>(Duration after, std::function<void()> fn)>;

inline const Error ErrRequestTimeout = Error::Sentinel("Request timeout");

template <class T>
struct Callback {
  std::function<void(T)> Resolve;
  std::function<void(const Error&)> Reject;
  Duration Timeout = std::chrono::seconds(10);
};

// One shard: a mutex over its own map. Its state is shared with the timers
// it started, so a timer that fires after the shard is gone does nothing.
template <class T>
class LockRequestManager {
 public:
  explicit LockRequestManager(StartTimer timers) : timers_(std::move(timers)), state_(std::make_shared<State>()) {}
  ~LockRequestManager() {
    std::map<std::string, std::shared_ptr<Entry>> left;
    {
      std::lock_guard lock(state_->mu);
      left.swap(state_->pending);
    }
    for (auto& [id, e] : left) {
      if (e->cancel) e->cancel();
    }
  }
  LockRequestManager(const LockRequestManager&) = delete;
  LockRequestManager& operator=(const LockRequestManager&) = delete;

  void Register(const std::string& id, Callback<T> cb) {
    const Duration timeout = cb.Timeout;
    std::shared_ptr<Entry> replaced;
    auto entry = std::make_shared<Entry>(Entry{std::move(cb), nullptr});
    {
      std::lock_guard lock(state_->mu);
      auto& slot = state_->pending[id];
      replaced = std::move(slot);
      slot = entry;
    }
    std::weak_ptr<State> weak_state = state_;
    std::weak_ptr<Entry> weak_entry = entry;
    auto cancel = timers_(timeout, [weak_state, weak_entry, id] {
      auto state = weak_state.lock();
      auto expected = weak_entry.lock();
      if (!state || !expected) return;
      if (auto e = state->Take(id, expected)) e->cb.Reject(ErrRequestTimeout);
    });
    {
      std::lock_guard lock(state_->mu);
      auto it = state_->pending.find(id);
      if (it != state_->pending.end() && it->second == entry) {
        entry->cancel = std::move(cancel);
        cancel = nullptr;
      }
    }
    if (cancel) cancel();  // completed while its timer was being started
    if (replaced) {
      if (replaced->cancel) replaced->cancel();
      replaced->cb.Reject(Errorf("request {} replaced by a newer one", id));
    }
  }

  void UnRegister(const std::string& id) {
    if (auto e = state_->Take(id, nullptr); e && e->cancel) e->cancel();
  }

  void InvokeResolve(const std::string& id, T value) {
    if (auto e = state_->Take(id, nullptr)) {
      if (e->cancel) e->cancel();
      e->cb.Resolve(std::move(value));
    }
  }

  void InvokeReject(const std::string& id, const Error& err) {
    if (auto e = state_->Take(id, nullptr)) {
      if (e->cancel) e->cancel();
      e->cb.Reject(err);
    }
  }

  std::size_t Pending() const {
    std::lock_guard lock(state_->mu);
    return state_->pending.size();
  }

 private:
  struct Entry {
    Callback<T> cb;
    std::function<void()> cancel;
  };
  struct State {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Entry>> pending;

    // Removes and returns the entry under id (only when it is `expected`, if given).
    std::shared_ptr<Entry> Take(const std::string& id, const std::shared_ptr<Entry>& expected) {
      std::lock_guard lock(mu);
      auto it = pending.find(id);
      if (it == pending.end() || (expected && it->second != expected)) return nullptr;
      auto e = std::move(it->second);
      pending.erase(it);
      return e;
    }
  };

  StartTimer timers_;
  std::shared_ptr<State> state_;
};

// 32-bit FNV-1a of the bytes.
inline std::uint32_t Fnv1a32(std::string_view bytes) {
  std::uint32_t h = 0x811C9DC5u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Shards chosen by FNV-1a of the id, so unrelated requests do not contend.
template <class T>
class ConcurrentRequestManager {
 public:
  ConcurrentRequestManager(std::size_t concurrency, StartTimer timers) {
    if (concurrency == 0 || (concurrency & (concurrency - 1)) != 0)
      throw std::invalid_argument("request manager concurrency must be a power of two");
    shards_.reserve(concurrency);
    for (std::size_t i = 0; i < concurrency; ++i) shards_.push_back(std::make_unique<LockRequestManager<T>>(timers));
  }

  void Register(const std::string& id, Callback<T> cb) { shard(id).Register(id, std::move(cb)); }
  void UnRegister(const std::string& id) { shard(id).UnRegister(id); }
  void InvokeResolve(const std::string& id, T value) { shard(id).InvokeResolve(id, std::move(value)); }
  void InvokeReject(const std::string& id, const Error& err) { shard(id).InvokeReject(id, err); }

  std::size_t Pending() const {
    std::size_t n = 0;
    for (const auto& s : shards_) n += s->Pending();
    return n;
  }
  std::size_t ShardOf(std::string_view id) const { return (shards_.size() - 1) & Fnv1a32(id); }

 private:
  LockRequestManager<T>& shard(std::string_view id) { return *shards_[ShardOf(id)]; }

  std::vector<std::unique_ptr<LockRequestManager<T>>> shards_;
};

}  // namespace tavri::toolkit
