#pragma once
// The first object of the process: the configuration and the topic loggers.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/config.hpp"
#include "toolkit/error.hpp"
#include "toolkit/log/container.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::framework {

class Core {
 public:
  // Reads the configuration and builds the logger container from section "log".
  static Result<std::unique_ptr<Core>> Load(const std::string& config_path);
  // As Load, but a configuration that cannot be read or parsed ends the
  // process: "core/loadConfig: %q" on standard error, exit status 1.
  static std::unique_ptr<Core> New(const std::string& config_path);

  explicit Core(toolkit::Config config);

  // The root configuration (environment overrides apply to reads from it).
  toolkit::Config& Root() { return config_; }
  const toolkit::Config& Root() const { return config_; }
  // A detached copy of a section, or nothing when it is absent.
  std::optional<toolkit::Config> Config(std::string_view section) const { return config_.Sub(section); }

  // The topic logger, created on first use with the settings of section "log".
  std::shared_ptr<toolkit::Logger> Logger(const std::string& topic, bool hook = true);
  toolkit::Container& Loggers() { return container_; }

 private:
  toolkit::Config config_;
  toolkit::Config log_;
  toolkit::Container container_;
  std::mutex mu_;
};

// Every section the service reads without a presence test.
tavri::Error CheckRequiredSections(const toolkit::Config& root);

}  // namespace tavri::framework
