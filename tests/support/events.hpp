#pragma once
// An event sink that keeps every event sent to it, for tests of the rooms
// that announce changes to the front end.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/event/event_sink.hpp"

namespace tavri::testing {

class RecordingEvents : public framework::EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };

  void SendBinme(const std::string& event, const nlohmann::ordered_json& payload,
                 const framework::SendOptions& = {}) override {
    std::lock_guard lock(mu_);
    events_.push_back({event, payload});
  }
  std::vector<Event> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  std::vector<Event> All() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace tavri::testing
