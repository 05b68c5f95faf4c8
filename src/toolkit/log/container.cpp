/*
 * Registers loggers by topic under a shared mutex: lookups share it, while adding a logger or
 * replacing the hooks takes it alone.
 */
#include "toolkit/log/container.hpp"

#include <mutex>

namespace tavri::toolkit {

tavri::Error Container::Add(const std::string& topic, std::shared_ptr<Logger> logger, bool hook) {
  std::unique_lock lock(mu_);
  // Tested before the hooks go on, so a refused logger is left unchanged.
  if (loggers_.count(topic)) return tavri::Error::New("logger duplicated topic");
  if (hook) {
    for (const auto& h : hooks_) logger->AddHook(h);
  }
  loggers_.emplace(topic, std::move(logger));
  return {};
}

Result<std::shared_ptr<Logger>> Container::Get(const std::string& topic) const {
  std::shared_lock lock(mu_);
  auto it = loggers_.find(topic);
  if (it == loggers_.end()) return Errorf("Logger [{}] not found", topic);
  return it->second;
}

// Affects later Add calls only; loggers already added keep their hooks.
void Container::SetErrorHook(std::vector<std::shared_ptr<Sink>> hooks) {
  std::unique_lock lock(mu_);
  hooks_ = std::move(hooks);
}

}  // namespace tavri::toolkit
