#pragma once
// The certificate bundle a device receives at adoption: a gzip-compressed tar
// archive meant for the device's root directory. The simulator unpacks it
// under its own state directory instead, refusing anything that would land
// outside it.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "toolkit/error.hpp"

namespace tavri::tools::device_sim {

// Bundle files the device needs for the broker.
inline constexpr const char* kClientCert = "etc/ssl/certs/mqtt_ext.crt";
inline constexpr const char* kClientKey = "etc/ssl/private/mqtt_ext.key";
inline constexpr const char* kCaCert = "etc/ssl/certs/mqtt_ca.crt";

struct BundleLimits {
  std::size_t max_entries = 64;
  std::uint64_t max_total_bytes = 4 * 1024 * 1024;
};

// Unpacks `archive` under `root` (made if missing): directories and regular
// files only, names taken relative to the archive's root, no ".." parts.
// Private keys are written 0600, other files 0644. Returns the relative
// paths written. Fails on a damaged archive, an unsafe entry or a bundle
// beyond the limits; what was written before the failure stays.
Result<std::vector<std::string>> UnpackBundle(std::span<const std::uint8_t> archive,
                                              const std::filesystem::path& root,
                                              BundleLimits limits = {});

}  // namespace tavri::tools::device_sim
