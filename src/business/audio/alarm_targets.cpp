/*
 * Chooses the devices that get alarm audio, finds the address of a single one, and lists and names
 * the files to send. Both device lookups ask the repository first and then the discovered
 * candidates. The listing walks the directory tree recursively into one vector and gives up at the
 * first error, while name escaping and the path check work on text without touching the disk.
 */
#include "business/audio/alarm_targets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

namespace tavri::business::audio {

std::vector<device::Device> AlarmTargets(device::Core& core, toolkit::Logger& log) {
  std::vector<device::Device> out;
  std::set<std::string> seen;
  auto stored = core.FindAllByState({device::kConnected});
  if (!stored) {
    log.Error("failed to get devices by state {}: {}", device::kConnected, stored.Err());
  } else {
    for (auto& d : *stored) {
      // The address is tested before the id is recorded, so a stored device without an address
      // does not block a discovered candidate that has the same id and an address.
      if (d.IP.empty() || !seen.insert(d.ID).second) continue;
      out.push_back(std::move(d));
    }
  }
  const auto now = std::chrono::system_clock::now();
  for (const auto& n : core.DiscoveredDevices()) {
    if (n.IP.empty() || !seen.insert(n.ID).second) continue;
    out.push_back(n.ToDB(now));
  }
  return out;
}

Result<std::string> AlarmDeviceIP(device::Core& core, const std::string& device_id) {
  // A failed lookup and a stored device without an address both fall through to the candidates.
  // Unlike AlarmTargets, this does not look at the device's state.
  if (auto d = core.FindByID(device_id); d && !d->IP.empty()) return d->IP;
  std::string lower = device_id;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& n : core.DiscoveredDevices()) {
    if (n.ID == lower && !n.IP.empty()) return n.IP;
  }
  return ErrDeviceIPUnavailable;
}

// Works byte by byte: "a b.mp3" becomes "a%20b.mp3", and a two-byte UTF-8 letter becomes two %XX
// groups.
std::string EscapeFileName(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

namespace {

Error walk(const std::filesystem::path& dir, const std::set<std::string>& extensions,
           std::vector<std::filesystem::path>& out) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) return Errorf("open {}: {}", dir.string(), ec.message());
  // On an error, increment sets ec and turns the iterator into the end iterator, so the loop stops
  // and the test after it reports the failure.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return Errorf("read {}: {}", dir.string(), ec.message());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& e : entries) {
    // The status of the entry itself: a symbolic link is neither directory nor regular file here
    // and is skipped, so links cannot lead the walk in circles.
    const auto st = e.symlink_status(ec);
    if (ec) return Errorf("lstat {}: {}", e.path().string(), ec.message());
    if (fs::is_directory(st)) {
      if (Error err = walk(e.path(), extensions, out)) return err;
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    std::string ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The extension includes its dot and is already in lower case, so "x.MP3" matches ".mp3";
    // entries of the set must be written that way.
    if (extensions.count(ext)) out.push_back(e.path());
  }
  return {};
}

}  // namespace

Result<std::vector<std::filesystem::path>> ListAudioFiles(const std::filesystem::path& root,
                                                          const std::set<std::string>& extensions) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(root, ec);
  if (ec || !std::filesystem::exists(st)) {
    return Errorf("lstat {}: {}", root.string(), ec ? ec.message() : "no such file or directory");
  }
  std::vector<std::filesystem::path> out;
  // Unlike the entries below it, root may be a symbolic link to a directory. Anything that is not
  // a directory gives an empty list, not an error.
  if (!std::filesystem::is_directory(std::filesystem::status(root, ec))) return out;
  if (Error err = walk(root, extensions, out)) return err;
  return out;
}

std::optional<std::filesystem::path> PathInside(const std::filesystem::path& root,
                                                std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::filesystem::path rel = std::filesystem::path(name).lexically_normal();
  // After normalising, ".." can only stand at the front of a relative path, so testing the first
  // element is enough: "a/../x.mp3" becomes "x.mp3" and passes, "a/../../x" becomes "../x" and is
  // refused. The empty test must come before begin() is dereferenced.
  if (rel.is_absolute() || rel.empty() || *rel.begin() == ".." || rel == ".") return std::nullopt;
  return root / rel;
}

}  // namespace tavri::business::audio
