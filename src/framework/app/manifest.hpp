#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "toolkit/config.hpp"

namespace tavri::framework {

// What the console shows of this application.
struct Manifest {
  std::string name;
  std::string type;
  std::int64_t port = 0;
  std::string ui_dir;
  std::string ui_cdn;
  std::string ui_index;
  std::string ui_version;
  std::string version;
  std::int64_t swai_version = 0;

  // From sections `manifest` and `http.internal` of the root configuration;
  // a relative `ui.dir` is taken from the working directory `cwd`.
  static Manifest Build(const toolkit::Config& root, const std::string& cwd);
  nlohmann::ordered_json ToJson() const;
};

}  // namespace tavri::framework
