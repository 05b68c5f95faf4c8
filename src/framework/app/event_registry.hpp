#pragma once
// Console events by name, each an observable value that the console core
// connection updates when the event arrives.
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>

#include "toolkit/observer.hpp"

namespace tavri::framework {

class EventRegistry {
 public:
  using Subject = toolkit::Subject<nlohmann::json>;
  using Subscriber = toolkit::Subscriber<nlohmann::json>;

  // The event whose payload this registry knows.
  static constexpr const char* kUserChanged = "userChanged";

  // Creates the subject of that name on first use and registers the subscriber.
  void Subscribe(const std::string& event, Subscriber subscriber);
  void Unsubscribe(const std::string& event, const std::string& subscriber_id);
  // The subject of that name, or nullptr.
  std::shared_ptr<Subject> GetSubject(const std::string& event) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Subject>> subjects_;
};

}  // namespace tavri::framework
