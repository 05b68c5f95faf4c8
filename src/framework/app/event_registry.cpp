/*
 * Keeps one shared Subject per event name in a map: Subscribe creates it on demand under the
 * exclusive lock, while Unsubscribe and GetSubject look it up under the shared one. Subjects are
 * not erased when their last subscriber leaves, so a pointer handed out stays the one in the map.
 */
#include "framework/app/event_registry.hpp"

#include <mutex>

namespace tavri::framework {

void EventRegistry::Subscribe(const std::string& event, Subscriber subscriber) {
  std::unique_lock lock(mu_);
  auto& subject = subjects_[event];
  if (!subject) {
    // A known event starts from its empty payload, an unknown one from nothing.
    nlohmann::json seed = event == kUserChanged ? nlohmann::json::object() : nlohmann::json();
    subject = std::make_shared<Subject>(std::move(seed));
  }
  subject->Register(std::move(subscriber));
}

void EventRegistry::Unsubscribe(const std::string& event, const std::string& subscriber_id) {
  std::shared_lock lock(mu_);
  auto it = subjects_.find(event);
  if (it != subjects_.end()) it->second->Unregister(subscriber_id);
}

std::shared_ptr<EventRegistry::Subject> EventRegistry::GetSubject(const std::string& event) const {
  std::shared_lock lock(mu_);
  auto it = subjects_.find(event);
  return it == subjects_.end() ? nullptr : it->second;
}

}  // namespace tavri::framework
