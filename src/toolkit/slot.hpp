#pragma once
// A queue of one slot: the first value put wins, later ones are dropped.
// Putting never blocks, so an answer can be delivered from an I/O thread;
// the waiter blocks only on its own slot, and gives up when stopped.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace tavri::toolkit {

template <class T>
class Slot {
 public:
  // True when this value was taken, false when the slot was already full.
  bool Put(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_) return false;
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
    return true;
  }

  T Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

  // The value, or nullopt when stop was requested first.
  std::optional<T> Wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return value_.has_value(); })) return std::nullopt;
    return value_;
  }

  std::optional<T> TryGet() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> value_;
};

}  // namespace tavri::toolkit
