#pragma once
// Firmware releases as the maker's metadata server lists them, the release
// record the service keeps for a device platform, and the firmware settings.
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/config.hpp"
#include "toolkit/error.hpp"
#include "toolkit/semver/semver.hpp"

namespace tavri::framework::firmware {

inline const Error ErrConstraintNotFound = Error::Sentinel("constraint not found in config");
inline const Error ErrPlatformNotFound = Error::Sentinel("sku name not found in config");
inline const Error ErrRemoteServerErr = Error::Sentinel("error from remove server");
inline const Error ErrClientUnavailable =
    Error::Sentinel("fw client unavailable, likely due to lack of config");

// One supported device platform (an SKU entry of the settings).
struct Product {
  std::string product;     // the servers' product name: metadata filter and download path
  std::string platform;    // the metadata filter's platform
  std::string constraint;  // what an allowed release, and an exempt device, must satisfy
};

// A host with its port, from "host" or "host:port".
struct Endpoint {
  std::string host;
  std::uint16_t port = 443;
};
Result<Endpoint> ParseEndpoint(std::string_view text);

// The `firmware` settings section.
struct FWConf {
  std::string dir;                     // root of the on-disk file cache
  std::map<std::string, Product> sku;  // keyed by lower-case SKU name
  Endpoint metadata_host;              // `metadataHost`
  Endpoint download_host;              // `downloadHost`
};
// Decodes what it can; the first failure is returned beside the result.
FWConf DecodeFWConf(const toolkit::Config& section, Error* err);

// The release chosen for an SKU; also what the front end is shown.
struct SemVer {
  std::string ID, Product, Platform, Channel;
  std::int64_t Major = 0, Minor = 0, Patch = 0;
  std::string Filename;  // "<product dir>/<file name>" from the download link
  std::int64_t Size = 0;
  std::string Sha256Hex;     // lower case
  std::string Sha256Base64;  // the same bytes, standard padded Base64
  std::string MD5;
  std::string Link;
  toolkit::semver::Version Version;
  std::chrono::system_clock::time_point QueriedAt{};

  bool Empty() const { return ID.empty() && Filename.empty(); }
};
nlohmann::ordered_json ToJson(const SemVer& release);

// One entry of the metadata server's list.
struct ReleaseEntry {
  std::string channel, created, id, md5, sha256_checksum, platform, product, updated, version;
  std::int64_t file_size = 0;
  std::int64_t version_major = 0, version_minor = 0, version_patch = 0;
  struct Tags {
    std::string channel, restricted;
  } tags;
  struct Links {
    std::string self, data, changelog;
    std::vector<std::pair<std::string, std::string>> upload;  // name, href
  } links;
};

// {"_embedded": {"firmware": [...]}, "_links": {...}}; members match without
// regard to case, absent ones stay empty, a wrong kind fails.
Result<std::vector<ReleaseEntry>> DecodeMetadata(std::string_view body);

// The release record of an entry: the file name from the download link, both
// forms of the checksum and the parsed version.
Result<SemVer> createSemver(const ReleaseEntry& entry, std::chrono::system_clock::time_point now);

// The raw 32 bytes of a SHA-256 given as 64 hex digits of either case.
Result<std::string> DecodeSha256Hex(std::string_view hex);

// A product or file name that may become a path segment on disk and
// upstream: only [A-Za-z0-9._-], and never "." or "..".
bool ValidName(std::string_view name);

}  // namespace tavri::framework::firmware
