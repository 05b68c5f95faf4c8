/*
 * Indexes a directory's migration files by version and turns a pair of versions into the ordered
 * list of files to run. Read fills a map sorted by version, with at most one up and one down path
 * in each entry. Plan works from that map alone and returns either the complete route or an error,
 * never part of a route.
 */
#include "toolkit/database/migration_files.hpp"

#include <charconv>
#include <regex>
#include <system_error>

namespace tavri::toolkit::database {

Result<MigrationFiles> MigrationFiles::Read(const std::filesystem::path& dir) {
  static const std::regex kName(R"(^([0-9]+)_(.*)\.(down|up)\.(.*)$)");
  MigrationFiles out;
  out.dir_ = dir;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Errorf("open {}: {}", dir.string(), ec.message());
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    std::smatch m;
    // The whole name has to match: 12_add_users.up.sql gives 12, add_users, up and sql.
    if (!std::regex_match(name, m, kName)) continue;
    if (!entry.is_regular_file(ec)) continue;
    std::int64_t version = 0;
    const std::string digits = m[1].str();
    auto [ptr, perr] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
    // Leading zeros are accepted, so 0007 and 7 name the same version and can collide as
    // duplicates below.
    if (perr != std::errc() || ptr != digits.data() + digits.size()) {
      return Errorf("migration file {}: version out of range", name);
    }
    if (version == 0) return Errorf("migration file {}: version 0 means no migration", name);
    // The first file of a version creates the entry; its counterpart for the other direction finds
    // the same one.
    MigrationFile& file = out.files_[version];
    file.version = version;
    if (file.title.empty()) file.title = m[2].str();
    std::filesystem::path& slot = m[3].str() == "up" ? file.up : file.down;
    if (!slot.empty()) {
      return Errorf("duplicate {} migration for version {}: {} and {}", m[3].str(), version,
                    slot.filename().string(), name);
    }
    slot = entry.path();
  }
  return out;
}

Result<std::vector<MigrationStep>> MigrationFiles::Plan(std::int64_t from, std::int64_t to) const {
  if (to < 0) return Errorf("migration version {} is negative", to);
  // Version 0 is the empty schema and has no file, so it is exempt.
  if (to > 0 && !files_.contains(to)) {
    return Errorf("no migration file for version {} in {}", to, dir_.string());
  }
  // At most one of the two loops runs; equal versions give an empty plan.
  std::vector<MigrationStep> steps;
  for (std::int64_t v = from + 1; v <= to; ++v) {
    auto it = files_.find(v);
    if (it == files_.end() || it->second.up.empty()) {
      return Errorf("no up migration file for version {} in {}", v, dir_.string());
    }
    steps.push_back(MigrationStep{v, true, it->second.up, v});
  }
  // Going from 5 to 3 runs the down file of 5, leaving 4, then that of 4, leaving 3.
  for (std::int64_t v = from; v > to; --v) {
    auto it = files_.find(v);
    if (it == files_.end() || it->second.down.empty()) {
      return Errorf("no down migration file for version {} in {}", v, dir_.string());
    }
    steps.push_back(MigrationStep{v, false, it->second.down, v - 1});
  }
  return steps;
}

}  // namespace tavri::toolkit::database
