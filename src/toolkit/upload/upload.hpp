#pragma once
// Files uploaded in a multipart form, checked and stored: a size limit, the
// type sniffed from the content (or the extension when the content says
// nothing), and a cleaned file name inside the destination directory.
// Temporary files live in the destination's hidden ".tmp" area and are
// removed when the Uploads goes, whatever happened.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/error.hpp"
#include "toolkit/http/message.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/multipart/form.hpp"

namespace tavri::toolkit::upload {

inline const Error ErrMaxSizeExceeded = Error::Sentinel("max file size exceeded");
inline const Error ErrTargetDirNotFound = Error::Sentinel("target upload director not accessible");
inline const Error ErrUnacceptedFormat = Error::Sentinel("unaccepted file format");
// A name that cleans to nothing usable ("", ".", "..", "/") or to a hidden
// name (the "." names are the upload area's own temporaries).
inline const Error ErrInvalidFilename = Error::Sentinel("invalid file name");
// With RefuseExisting: the destination already has a file of that name.
inline const Error ErrFileExists = Error::Sentinel("file already exists");

// Without MaxFileSize.
inline constexpr std::uint64_t kDefaultMaxFileSize = 64ull << 20;
// Form values (not files) kept in memory.
inline constexpr std::uint64_t kMaxMemory = 32ull << 20;

class Uploads;
using Option = std::function<Error(Uploads&)>;

// The accepted formats: extensions with their dot (".json"), compared when
// the content sniffs as "application/octet-stream", and content types.
Option RestrictFormats(std::vector<std::string> formats);
Option MaxFileSize(std::uint64_t bytes);
// Called once after every file was stored.
Option OnComplete(std::function<void()> callback);
// Permission bits of stored files (before the umask); 0666 by default.
Option FileMode(mode_t mode);
// An existing file of the same name fails with ErrFileExists instead of
// being replaced.
Option RefuseExisting();

class Uploads {
 public:
  struct File {
    multipart::FileHeader part;
    std::string name;  // cleaned (SanitizeFilename)
  };

  // Parses the request's multipart body and takes the file parts under
  // `field`. Creates `dest` (0774) and its parents; ErrTargetDirNotFound
  // when it cannot. A body that is not a well-formed multipart form fails
  // with "parsing multipart form: %w".
  static Result<std::unique_ptr<Uploads>> New(const http::Request& req, const std::string& field,
                                              const std::string& dest, std::shared_ptr<Logger> log,
                                              const std::vector<Option>& options = {});
  ~Uploads();

  const std::vector<File>& Files() const { return files_; }
  // Stores every file part (in parallel), returns the first error; calls the
  // completion callback when all succeeded.
  Error Upload();

 private:
  friend Option RestrictFormats(std::vector<std::string>);
  friend Option MaxFileSize(std::uint64_t);
  friend Option OnComplete(std::function<void()>);
  friend Option FileMode(mode_t);
  friend Option RefuseExisting();

  Uploads() = default;
  Error store(const File& file) const;

  std::string dest_;
  std::string temp_dir_;
  std::vector<std::string> formats_;
  std::uint64_t max_size_ = kDefaultMaxFileSize;
  std::function<void()> on_complete_ = [] {};
  mode_t mode_ = 0666;
  bool refuse_existing_ = false;
  std::shared_ptr<Logger> log_;
  multipart::Form form_;
  std::vector<File> files_;
};

// The path cleaned lexically, its last element only, and every character
// that is not printable ASCII replaced by "_".
std::string SanitizeFilename(std::string_view name);

// The hidden area of `dest` where uploads and other writers keep their
// temporary files (created 0700 when missing).
std::string TempArea(const std::string& dest);
Error EnsureTempArea(const std::string& dest);

}  // namespace tavri::toolkit::upload
