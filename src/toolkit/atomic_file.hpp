#pragma once
// Files written for later reuse (backups, caches, keys) appear whole or not
// at all: the bytes go to a temporary name beside the target, which is
// flushed and renamed over it when complete. A failed or abandoned write
// leaves nothing behind.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "toolkit/error.hpp"

namespace tavri::toolkit {

class AtomicFile {
 public:
  // Creates "<path>.tmp-<random>" with `mode` (before the umask).
  static Result<AtomicFile> Create(const std::string& path, mode_t mode);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();  // removes the temporary file unless committed

  Error Write(std::string_view data);
  // Flushes the data to disk and renames the file to its final name.
  Error Commit();
  const std::string& TempPath() const { return temp_; }

 private:
  AtomicFile(std::string path, std::string temp, int fd) : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}
  void discard();

  std::string path_;
  std::string temp_;
  int fd_ = -1;
  bool done_ = false;
};

// The whole file in one step.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace tavri::toolkit
