#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "toolkit/log/sink.hpp"

namespace tavri::toolkit {

struct RotationPolicy {
  std::uint64_t max_bytes = 0;  // 0: 100 MB
  int max_backups = 0;          // 0: keep all
  int max_age_days = 0;         // 0: no age limit
};

// A log file that is moved aside when a write would make it larger than the
// limit, as <base>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext>, with old files pruned by
// count and age when the file is first opened and at each rotation. Open and write failures lose
// the line and print one notice to standard error per failure streak; the next write tries again.
class RotatingFile : public Sink {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  RotatingFile(std::string path, RotationPolicy policy, Clock clock = {});
  // Sizes in megabytes, ages in days, as configured.
  static RotationPolicy Policy(std::int64_t max_size_mb, std::int64_t max_backups,
                               std::int64_t max_age_days);
  ~RotatingFile() override;

  void Write(std::string_view line) override;
  const std::string& Path() const { return path_; }

  // The name a file rotated at `t` gets.
  static std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t);

 private:
  bool openLocked();
  void rotateLocked();
  void pruneLocked();
  void notice(const std::string& what, int err);

  std::string path_;
  RotationPolicy policy_;
  Clock clock_;
  std::shared_mutex mu_;
  int fd_ = -1;
  std::atomic<std::uint64_t> size_{0};
  std::atomic<bool> failing_{false};
  bool pruned_at_open_ = false;
};

}  // namespace tavri::toolkit
