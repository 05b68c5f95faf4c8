#pragma once
#include <string>

#include "toolkit/error.hpp"

namespace tavri::cmd {

// The prefix of environment variables that override configuration keys.
inline constexpr const char* kEnvPrefix = "TAVRI_PLAY";

// The root command: builds the service from the configuration file and runs it
// until SIGINT or SIGTERM. Returns an error only for failures of the wiring.
Error Run(const std::string& config_file);

}  // namespace tavri::cmd
