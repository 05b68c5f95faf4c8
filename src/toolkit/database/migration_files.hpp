#pragma once
// The numbered migration files of one directory: NNNN_title.up.sql and
// NNNN_title.down.sql, named by ^([0-9]+)_(.*)\.(down|up)\.(.*)$.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "toolkit/error.hpp"

namespace tavri::toolkit::database {

struct MigrationFile {
  std::int64_t version = 0;
  std::string title;
  std::filesystem::path up;    // empty when the directory has none
  std::filesystem::path down;  // empty when the directory has none
};

// One file to run and the version it leaves the schema at.
struct MigrationStep {
  std::int64_t version = 0;  // the file's version
  bool up = true;
  std::filesystem::path path;
  std::int64_t result_version = 0;
};

class MigrationFiles {
 public:
  // Reads the directory. Names that do not match the pattern are ignored; two
  // files for the same version and direction, or version 0, are errors.
  static Result<MigrationFiles> Read(const std::filesystem::path& dir);

  const std::map<std::int64_t, MigrationFile>& Files() const { return files_; }
  std::int64_t Latest() const { return files_.empty() ? 0 : files_.rbegin()->first; }

  // The files that take the schema from `from` to `to`, one version at a time.
  // Versions are consecutive, so a missing up or down file on the way (a gap)
  // or a target without its file is an error, found before anything runs.
  Result<std::vector<MigrationStep>> Plan(std::int64_t from, std::int64_t to) const;

 private:
  std::filesystem::path dir_;
  std::map<std::int64_t, MigrationFile> files_;
};

}  // namespace tavri::toolkit::database
