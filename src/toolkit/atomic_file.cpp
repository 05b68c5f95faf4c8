/*
 * Writes into a temporary file beside the target, then syncs, closes and renames it into place. An
 * object goes from Create through any number of Write calls to one Commit. A negative fd_ means
 * that no more data is accepted, and done_ means that there is no temporary file left to remove.
 */
#include "toolkit/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "toolkit/uuid.hpp"

namespace tavri::toolkit {
namespace {

Error osError(const char* op, const std::string& path, int err) {
  return Error::New(std::string(op) + " " + path + ": " + std::strerror(err));
}

}  // namespace

Result<AtomicFile> AtomicFile::Create(const std::string& path, mode_t mode) {
  std::string temp = path + ".tmp-" + NewUUID().substr(0, 8);
  int fd;
  do {
    // O_EXCL makes the open fail if the temporary name exists, so two writers never share one
    // file.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return osError("open", temp, errno);
  return AtomicFile(path, std::move(temp), fd);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::move(other.temp_)), fd_(other.fd_), done_(other.done_) {
  // The source must give up both the descriptor and the file, or its destructor would close and
  // delete what the new object now owns.
  other.fd_ = -1;
  other.done_ = true;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!done_) ::unlink(temp_.c_str());
  done_ = true;
}

Error AtomicFile::Write(std::string_view data) {
  if (fd_ < 0) return Error::New("write " + temp_ + ": file already closed");
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because the close and unlink in discard can overwrite errno.
      const int err = errno;
      discard();
      return osError("write", temp_, err);
    }
    // A write may accept only part of the data; the next round sends the remainder.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error AtomicFile::Commit() {
  if (fd_ < 0) return Error::New("commit " + path_ + ": file already closed");
  int err = 0;
  const char* op = "sync";
  if (::fsync(fd_) != 0) {
    err = errno;
  } else if (::close(fd_) != 0) {
    err = errno;
    op = "close";
  }
  fd_ = -1;
  // Renaming comes after the sync, so the final name does not point at data that has yet to reach
  // the disk.
  if (err == 0 && ::rename(temp_.c_str(), path_.c_str()) != 0) {
    err = errno;
    op = "rename";
  }
  if (err != 0) {
    discard();
    return osError(op, temp_, err);
  }
  done_ = true;
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto file = AtomicFile::Create(path, mode);
  if (!file) return file.Err();
  if (Error err = file->Write(data)) return err;
  return file->Commit();
}

}  // namespace tavri::toolkit
