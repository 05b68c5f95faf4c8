#pragma once
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "toolkit/error.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::toolkit {

// The topic loggers of the process, and the hooks attached to every logger
// added with the hook flag.
class Container {
 public:
  explicit Container(std::vector<std::shared_ptr<Sink>> error_hooks = {})
      : hooks_(std::move(error_hooks)) {}

  // Fails with "logger duplicated topic" when the topic exists.
  tavri::Error Add(const std::string& topic, std::shared_ptr<Logger> logger, bool hook);
  // Fails with "Logger [<topic>] not found".
  Result<std::shared_ptr<Logger>> Get(const std::string& topic) const;
  void SetErrorHook(std::vector<std::shared_ptr<Sink>> hooks);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Logger>> loggers_;
  std::vector<std::shared_ptr<Sink>> hooks_;
};

}  // namespace tavri::toolkit
