/*
 * Builds the application's manifest from the configuration and writes it as JSON, with the members
 * in the order ToJson lists them.
 */
#include "framework/app/manifest.hpp"

#include <filesystem>

namespace tavri::framework {

Manifest Manifest::Build(const toolkit::Config& root, const std::string& cwd) {
  // An absent section becomes an empty Config, so the reads below need no check of their own.
  const toolkit::Config m = root.Sub("manifest").value_or(toolkit::Config());
  Manifest out;
  out.name = m.GetString("name");
  out.type = m.GetString("type");
  out.port = root.Sub("http").value_or(toolkit::Config()).GetInt("internal.port");
  out.ui_dir = m.GetString("ui.dir");
  if (out.ui_dir.empty()) {
    out.ui_dir = cwd;
  } else if (out.ui_dir[0] != '/') {
    // With cwd "/srv/app", "../ui" becomes "/srv/ui"; this works on the text alone, so symbolic
    // links are not resolved.
    out.ui_dir = (std::filesystem::path(cwd) / out.ui_dir).lexically_normal().string();
  }
  out.ui_cdn = m.GetString("ui.cdn");
  out.ui_index = m.GetString("ui.index");
  out.version = m.GetString("version");
  out.ui_version = m.GetString("ui.version");
  // Needs out.version, so it must stay below the line that reads it.
  if (out.ui_version.empty()) out.ui_version = out.version;
  out.swai_version = m.GetInt("ui.swaiVersion");
  return out;
}

nlohmann::ordered_json Manifest::ToJson() const {
  return {{"name", name},           {"type", type},       {"port", port},       {"uiDir", ui_dir},
          {"uiCdn", ui_cdn},       {"uiIndex", ui_index}, {"uiVersion", ui_version}, {"version", version},
          {"swaiVersion", swai_version}};
}

}  // namespace tavri::framework
