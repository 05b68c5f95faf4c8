#pragma once
#include <string>

namespace tavri::api {

// Facts recorded when the binary was configured and built.
struct BuildInfo {
  std::string build_time;  // RFC 3339, UTC
  std::string version;
  std::string branch;
  std::string commit;
  std::string commit_time;
  std::string modified;  // "true" or "false"
  std::string toolchain;
  std::string os;
  std::string arch;
  std::string build_mode;
  std::string compiler;
  std::string cxx_flags;
  std::string linker_flags;
};

const BuildInfo& GetBuildInfo();

}  // namespace tavri::api
