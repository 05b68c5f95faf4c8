#pragma once
// One current value and the subscribers that hear of each change. Updates
// with an equal value are ignored; subscribers run on the updater's thread,
// without the lock held.
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/uuid.hpp"

namespace tavri::toolkit {

template <class T>
struct Subscriber {
  explicit Subscriber(std::function<void(const T&)> callback) : ID(NewUUID()), Callback(std::move(callback)) {}
  std::string ID;
  std::function<void(const T&)> Callback;
};

template <class T>
class Subject {
 public:
  explicit Subject(T initial = T{}) : item_(std::move(initial)) {}

  void Register(Subscriber<T> s) {
    std::unique_lock lock(mu_);
    subscribers_.push_back(std::move(s));
  }
  // Removes the first subscriber with that id, keeping the others' order.
  void Unregister(const std::string& id) {
    std::unique_lock lock(mu_);
    for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
      if (it->ID == id) {
        subscribers_.erase(it);
        return;
      }
    }
  }
  T Get() const {
    std::shared_lock lock(mu_);
    return item_;
  }
  void Update(T value) {
    {
      std::unique_lock lock(mu_);
      if (value == item_) return;
      item_ = std::move(value);
    }
    NotifyAll();
  }
  void NotifyAll() {
    std::vector<Subscriber<T>> subscribers;
    {
      std::shared_lock lock(mu_);
      subscribers = subscribers_;
    }
    for (const auto& s : subscribers) s.Callback(Get());
  }

 private:
  mutable std::shared_mutex mu_;
  T item_;
  std::vector<Subscriber<T>> subscribers_;
};

}  // namespace tavri::toolkit
