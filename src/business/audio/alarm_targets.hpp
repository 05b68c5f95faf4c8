#pragma once
// Which devices can take alarm audio, and where a device is reachable. Shared
// by the periodic sync and the alarm manager API, so both agree on targets.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "business/device/core.hpp"
#include "business/device/device.hpp"
#include "toolkit/error.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::business::audio {

inline const Error ErrDeviceIPUnavailable = Error::Sentinel("device not found or IP not available");

// The stored devices in state "CONNECTED" with an IP address, in repository
// order, then the discovered candidates with one (in stored form). A device
// appears once: a candidate with the id of a stored device is dropped. A
// repository failure is logged and the candidates are still returned.
std::vector<device::Device> AlarmTargets(device::Core& core, toolkit::Logger& log);

// The IP address of a stored device, else of the discovered candidate with
// that id (lower case); ErrDeviceIPUnavailable when neither has one.
Result<std::string> AlarmDeviceIP(device::Core& core, const std::string& device_id);

// A file name percent-encoded for a URL query: every byte but the unreserved
// ones (letters, digits, "-", ".", "_", "~") as %XX.
std::string EscapeFileName(std::string_view name);

// The regular files under `root` (subdirectories included, each directory in
// lexical order, symbolic links not followed) whose extension, in lower case,
// is one of `extensions` (".mp3"). A directory that cannot be read fails.
Result<std::vector<std::filesystem::path>> ListAudioFiles(const std::filesystem::path& root,
                                                          const std::set<std::string>& extensions);

// `root`/`name` when its cleaned form stays inside `root`; nullopt otherwise
// ("../x", "/etc/x", "").
std::optional<std::filesystem::path> PathInside(const std::filesystem::path& root,
                                                std::string_view name);

}  // namespace tavri::business::audio
