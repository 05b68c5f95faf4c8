#pragma once
// The cover pictures a device serves on its plain-HTTP port, where a console
// fetches the art of the track the device reports ("metadata" `cover_path`
// holding a path). Each device starts with one generated PNG of its own at
// kDefaultCoverPath; the control API replaces it or adds others.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "toolkit/error.hpp"
#include "wire/json_limits.hpp"

namespace tavri::tools::device_sim {

using wire::Json;

inline constexpr const char* kDefaultCoverPath = "/cover.png";

struct Cover {
  std::string bytes;
  std::string content_type;
};

// A small valid PNG (RGB, `side` x `side`) whose colours follow from `seed`,
// so that two devices never serve the same picture.
std::string GeneratedPng(const std::string& seed, unsigned side = 16);

class CoverStore {
 public:
  // `seed` makes this store's generated pictures its own (the device's MAC).
  explicit CoverStore(const std::string& seed);
  CoverStore(const CoverStore&) = delete;
  CoverStore& operator=(const CoverStore&) = delete;

  std::optional<Cover> Find(const std::string& path) const;

  // Control API body {path?, base64?, contentType?, seed?}: the picture at
  // `path` (default kDefaultCoverPath) becomes the given bytes, or a PNG
  // generated from `seed` (default: the store's seed and the path); answers
  // the picture as Describe does.
  Result<Json> Put(const Json& body);
  // {path, contentType, size, base64} of the picture at `path`.
  Result<Json> Describe(const std::string& path) const;
  // [{path, contentType, size}] in path order.
  Json List() const;

 private:
  const std::string seed_;
  mutable std::mutex mu_;
  std::map<std::string, Cover> covers_;
};

}  // namespace tavri::tools::device_sim
