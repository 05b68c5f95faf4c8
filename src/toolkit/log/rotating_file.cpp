/*
 * Appends log lines to one file and moves it aside as it fills. Write tries first under the shared
 * lock, reserving room in size_ before the system call; when the file is closed or full it takes
 * the lock alone, opens or rotates, and writes there. The methods ending in Locked expect mu_ to
 * be held alone. fd_ is -1 while no file is open, and size_ is taken from the file at each open.
 * BackupName and parseStamp must agree on the name format, or pruning would miss the backups.
 */
#include "toolkit/log/rotating_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

namespace tavri::toolkit {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kDefaultMaxBytes = 100ull * 1024 * 1024;
constexpr const char* kStampFormat = "%Y-%m-%dT%H-%M-%S";

std::pair<std::string, std::string> splitName(const std::string& path) {
  fs::path p(path);
  return {p.stem().string(), p.extension().string()};
}

// Parses the stamp of a backup name back into a time; false when it is not one of ours.
bool parseStamp(const std::string& stamp, std::chrono::system_clock::time_point* out) {
  // yyyy-mm-ddThh-mm-ss.mmm
  if (stamp.size() != 23 || stamp[19] != '.') return false;
  std::tm tm{};
  // Parsing must stop exactly at the point: 10 date characters, the T and 8 time characters make
  // 19.
  const char* end = strptime(stamp.c_str(), kStampFormat, &tm);
  if (!end || end != stamp.c_str() + 19) return false;
  for (int i = 20; i < 23; ++i) {
    if (stamp[i] < '0' || stamp[i] > '9') return false;
  }
  // The loop above has proved three digits, so stoi cannot throw.
  const int ms = std::stoi(stamp.substr(20));
  *out = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
  return true;
}

}  // namespace

RotatingFile::RotatingFile(std::string path, RotationPolicy policy, Clock clock)
    : path_(std::move(path)), policy_(policy), clock_(std::move(clock)) {
  if (policy_.max_bytes == 0) policy_.max_bytes = kDefaultMaxBytes;
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

RotationPolicy RotatingFile::Policy(std::int64_t max_size_mb, std::int64_t max_backups,
                                    std::int64_t max_age_days) {
  RotationPolicy p;
  // Zero or negative settings become 0, which the constructor turns into the default size and
  // pruning reads as no limit. 2 gives 2097152 bytes.
  p.max_bytes = max_size_mb > 0 ? std::uint64_t(max_size_mb) * 1024 * 1024 : 0;
  p.max_backups = max_backups > 0 ? int(max_backups) : 0;
  p.max_age_days = max_age_days > 0 ? int(max_age_days) : 0;
  return p;
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFile::BackupName(const std::string& path,
                                     std::chrono::system_clock::time_point t) {
  auto [base, ext] = splitName(path);
  // The time is split into whole seconds and milliseconds: 1500 ms after the epoch gives secs 1
  // and the suffix .500, so logs/app.log becomes logs/app-<stamp>.500.log.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, kStampFormat, &tm);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", int(ms % 1000));
  fs::path dir = fs::path(path).parent_path();
  return (dir / (base + "-" + std::string(stamp, n) + frac + ext)).string();
}

void RotatingFile::notice(const std::string& what, int err) {
  // exchange lets just the first failure of a streak print; a successful write clears the flag.
  if (failing_.exchange(true)) return;
  std::fprintf(stderr, "log: %s %s: %s\n", what.c_str(), path_.c_str(), std::strerror(err));
}

bool RotatingFile::openLocked() {
  if (fd_ >= 0) return true;
  std::error_code ec;
  fs::path dir = fs::path(path_).parent_path();
  if (!dir.empty()) fs::create_directories(dir, ec);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    notice("open", errno);
    return false;
  }
  struct stat st {};
  // Counts what the file already holds, so lines from an earlier run use up the limit too.
  size_ = ::fstat(fd_, &st) == 0 ? std::uint64_t(st.st_size) : 0;
  // Backups of earlier runs go now: a quiet log may not rotate for weeks.
  if (!pruned_at_open_) {
    // Set once, so reopening after a failed write does not scan the directory again; rotateLocked
    // prunes by itself.
    pruned_at_open_ = true;
    pruneLocked();
  }
  return true;
}

void RotatingFile::rotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the file closed, so the openLocked call that follows in Write creates a fresh one.
    fd_ = -1;
  }
  // Two rotations in one millisecond must not overwrite the first backup.
  auto t = clock_();
  std::string backup = BackupName(path_, t);
  for (int i = 0; i < 1000 && fs::exists(backup); ++i) {
    t += std::chrono::milliseconds(1);
    backup = BackupName(path_, t);
  }
  // A file that is already gone is no failure. After any other error the old file stays in place,
  // and openLocked reads its real size again.
  if (::rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT) notice("rotate", errno);
  size_ = 0;
  pruneLocked();
}

void RotatingFile::pruneLocked() {
  if (policy_.max_backups == 0 && policy_.max_age_days == 0) return;
  auto [base, ext] = splitName(path_);
  fs::path dir = fs::path(path_).parent_path();
  if (dir.empty()) dir = ".";
  std::vector<std::pair<std::chrono::system_clock::time_point, fs::path>> backups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    const std::string prefix = base + "-";
    // The length test comes first so that the stamp length computed below cannot wrap below zero.
    // For app.log the prefix is "app-", which the live file itself does not have, so it is not a
    // candidate for removal.
    if (name.size() <= prefix.size() + ext.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0) {
      continue;
    }
    std::chrono::system_clock::time_point t;
    if (parseStamp(name.substr(prefix.size(), name.size() - prefix.size() - ext.size()), &t)) {
      backups.emplace_back(t, entry.path());
    }
  }
  // Newest first, so an index at or past max_backups marks a surplus file: with a limit of 3 and 5
  // backups, indexes 3 and 4 go.
  std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const auto cutoff = clock_() - std::chrono::hours(24) * policy_.max_age_days;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    const bool too_many = policy_.max_backups > 0 && i >= std::size_t(policy_.max_backups);
    // With no age limit the cutoff equals the present, so the policy test must come first or every
    // past backup would count as too old.
    const bool too_old = policy_.max_age_days > 0 && backups[i].first < cutoff;
    if (too_many || too_old) fs::remove(backups[i].second, ec);
  }
}

namespace {

// Writes the whole line; 0 or the errno of the failure.
int writeAll(int fd, std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal arrived before any byte was written; the same bytes are tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    // write may accept only part of the line, so the loop carries on from where it stopped.
    p += n;
    left -= std::size_t(n);
  }
  return 0;
}

}  // namespace

void RotatingFile::Write(std::string_view line) {
  // The common case shares the lock: appends land whole and in order (the
  // file is opened O_APPEND) and the size is counted atomically. Only
  // opening, rotating and a failing write take it alone, so threads that log
  // at once do not queue behind each other.
  int err = 0;
  {
    std::shared_lock lock(mu_);
    if (fd_ >= 0) {
      const std::uint64_t before = size_.fetch_add(line.size());
      // An empty file takes a line of any length, since rotating could not make more room for it.
      if (before == 0 || before + line.size() <= policy_.max_bytes) {
        err = writeAll(fd_, line);
        if (err == 0) {
          if (failing_.load(std::memory_order_relaxed)) failing_.store(false);
          return;
        }
      } else {
        // Gives the reservation back, as nothing was written. With a limit of 100 and 90 bytes
        // used, a 20-byte line would reach 110, so the count returns to 90 and the line goes on to
        // the exclusive path.
        size_.fetch_sub(line.size());
      }
    }
  }
  std::unique_lock lock(mu_);
  // The failed line is dropped, not written again, since part of it may be in the file already.
  // Closing makes the next Write reopen the path.
  if (err != 0) {
    notice("write", err);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  if (!openLocked()) return;
  // Checked anew because another thread may have opened or rotated the file between the two locks.
  if (size_ > 0 && size_ + line.size() > policy_.max_bytes) {
    rotateLocked();
    if (!openLocked()) return;
  }
  err = writeAll(fd_, line);
  if (err != 0) {
    notice("write", err);
    ::close(fd_);
    fd_ = -1;
    return;
  }
  size_ += line.size();
  failing_ = false;
}

}  // namespace tavri::toolkit
