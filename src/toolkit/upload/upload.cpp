/*
 * Stores the files of one multipart form field in a destination directory. New applies the
 * options, prepares the directory and its temporary area, parses the request body and collects the
 * field's files under sanitized names. Upload then shares them among up to four threads, the
 * caller included. Each runs store, which checks name, size and content type, copies the bytes to
 * a temporary file and publishes it by link or rename. While the workers run they only read the
 * settings, and each writes just the error slots of the files it took.
 */
#include "toolkit/upload/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "toolkit/mime/sniff.hpp"
#include "toolkit/quote.hpp"
#include "toolkit/uuid.hpp"

namespace tavri::toolkit::upload {
namespace {

// Parts stored at the same time.
constexpr std::size_t kStoreWorkers = 4;

Error osError(int err) {
  return Error::New(std::strerror(err));
}

// Creates the directory and its missing parents with `mode` (before the umask).
bool mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  // Starts at 1 so that a leading "/" makes no empty prefix: "/a/b" creates "/a", then "/a/b".
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string prefix = path.substr(0, at);
    // EEXIST is normal for parents already there; the stat at the end catches a path that exists
    // but is no directory.
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Lexical cleaning of a slash-separated path: no empty, "." or resolvable
// ".." elements; "" becomes ".".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  // r is the read position. dotdot is the length of out that a later ".." may not remove: the root
  // slash or the leading ".." elements.
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out = "/";
    r = dotdot = 1;
  }
  const std::size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Drops the last element written, so "a/b/.." leaves "a". With nothing left to drop, a
      // relative path keeps the "..", making "a/../../b" into "../b", and a rooted path ignores
      // it.
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      while (r < n && path[r] != '/') out += path[r++];
    }
  }
  return out.empty() ? "." : out;
}

std::string lastElement(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return path;
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t len = 0;
  // Bounds for the second byte. The narrower cases below rule out overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  }
  return len;
}

// The extension of a name, from the last "." (with the dot), or "".
std::string extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ' ';
    out += item;
  }
  return out;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; the error of close, or none.
  Error Close() {
    // Giving up the number first keeps the destructor from closing it again, when another thread
    // may already have been handed the same number.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return osError(errno);
    return {};
  }

 private:
  int fd_;
};

// Counts the bytes of one file as they are copied and logs the progress.
class progress {
 public:
  progress(std::string name, std::uint64_t total, std::shared_ptr<Logger> log)
      : name_(std::move(name)), total_(total), log_(std::move(log)) {}
  void Add(std::uint64_t n) {
    read_ += n;
    if (!log_) return;
    // A total of 0 counts as complete, which avoids dividing by zero.
    const double percent = total_ == 0 ? 100.0 : 100.0 * static_cast<double>(read_) / total_;
    log_->Trace("{} of {} bytes [{:.2f}%] uploaded", read_, total_, percent);
    if (read_ == total_) log_->Trace("file [{}] uploaded", name_);
  }

 private:
  std::string name_;
  std::uint64_t total_;
  std::uint64_t read_ = 0;
  std::shared_ptr<Logger> log_;
};

// Refuses what sanitizing can still leave: "" turns into ".", while ".." and "/" stay as they are.
// The leading-dot rule also keeps uploads off the ".tmp" area in the same directory.
bool usableName(const std::string& name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos;
}

}  // namespace

// Like the other options, this only builds a function; its check runs when New applies it, and a
// failure ends New.
Option RestrictFormats(std::vector<std::string> formats) {
  return [formats = std::move(formats)](Uploads& u) -> Error {
    if (formats.empty()) return Error::New("no accepted formats given");
    u.formats_ = formats;
    return {};
  };
}

Option MaxFileSize(std::uint64_t bytes) {
  return [bytes](Uploads& u) -> Error {
    if (bytes == 0) return Error::New("max file size must be positive");
    u.max_size_ = bytes;
    return {};
  };
}

Option OnComplete(std::function<void()> callback) {
  return [callback = std::move(callback)](Uploads& u) -> Error {
    if (!callback) return Error::New("no completion callback given");
    u.on_complete_ = callback;
    return {};
  };
}

Option FileMode(mode_t mode) {
  return [mode](Uploads& u) -> Error {
    // Keeps the permission bits only, dropping set-user-ID, set-group-ID and sticky. The umask
    // still applies when store creates the file.
    u.mode_ = mode & 0777;
    return {};
  };
}

Option RefuseExisting() {
  return [](Uploads& u) -> Error {
    u.refuse_existing_ = true;
    return {};
  };
}

// Keeps the last path element and turns it into printable ASCII: "../../etc/passwd" gives "passwd"
// and "é.txt" gives "_.txt". Blanks stay.
std::string SanitizeFilename(std::string_view name) {
  const std::string base = lastElement(cleanPath(name));
  std::string out;
  out.reserve(base.size());
  for (std::size_t i = 0; i < base.size();) {
    const auto c = static_cast<unsigned char>(base[i]);
    if (c < 0x80) {
      out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One "_" per character; a byte that starts no valid character is one too.
    out += '_';
    i += std::max<std::size_t>(1, utf8Length(base, i));
  }
  return out;
}

// Lies inside the destination because link and rename, which publish the finished file, cannot
// cross filesystems.
std::string TempArea(const std::string& dest) {
  return dest + "/.tmp";
}

Error EnsureTempArea(const std::string& dest) {
  const std::string area = TempArea(dest);
  if (::mkdir(area.c_str(), 0700) != 0 && errno != EEXIST) {
    return Errorf("creating {}: {}", area, std::strerror(errno));
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link of this name is refused even when it leads to
  // a directory.
  if (::lstat(area.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Errorf("creating {}: not a directory", area);
  }
  return {};
}

Result<std::unique_ptr<Uploads>> Uploads::New(const http::Request& req, const std::string& field,
                                              const std::string& dest, std::shared_ptr<Logger> log,
                                              const std::vector<Option>& options) {
  std::unique_ptr<Uploads> u(new Uploads());
  u->dest_ = dest;
  u->temp_dir_ = TempArea(dest);
  u->log_ = std::move(log);
  // Options apply in order, so a later one overrides an earlier one of its kind. They run before
  // any directory is made, so a bad option leaves nothing on disk.
  for (const Option& option : options) {
    if (Error err = option(*u)) return err;
  }
  // ReadForm is given the temporary area, so it has to exist before the body is parsed.
  if (!mkdirAll(dest, 0774) || EnsureTempArea(dest)) return ErrTargetDirNotFound;

  auto boundary = multipart::FormBoundary(req.headers.Get("Content-Type"));
  if (!boundary) return Errorf("parsing multipart form: {}", boundary.Err());
  multipart::StringSource source(req.body);
  multipart::Reader reader(source, *boundary);
  auto form = multipart::ReadForm(reader, u->temp_dir_, kMaxMemory);
  if (!form) return Errorf("parsing multipart form: {}", form.Err());
  u->form_ = std::move(*form);
  // A form without this field is no error: files_ stays empty and Upload goes straight to the
  // completion callback.
  if (auto it = u->form_.files.find(field); it != u->form_.files.end()) {
    for (const multipart::FileHeader& part : it->second) {
      u->files_.push_back({part, SanitizeFilename(part.filename)});
    }
  }
  return u;
}

Uploads::~Uploads() = default;  // the form removes the temporary parts

Error Uploads::Upload() {
  // One slot per file, sized up front, lets the workers record results without a lock.
  std::vector<Error> errors(files_.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic counter hands each index to exactly one worker; a worker ends when the indexes
    // run out.
    for (std::size_t i = next++; i < files_.size(); i = next++) errors[i] = store(files_[i]);
  };
  {
    std::vector<std::jthread> workers;
    const std::size_t n = std::min(files_.size(), kStoreWorkers);
    // Starts at 1 because the calling thread takes a share itself. Leaving the block joins the
    // jthreads, so errors is complete before it is read.
    for (std::size_t i = 1; i < n; ++i) workers.emplace_back(work);
    work();
  }
  // Returns the first error in form order, not in time. Files stored by then stay in place, and
  // the completion callback is skipped.
  for (const Error& err : errors) {
    if (err) return err;
  }
  on_complete_();
  return {};
}

Error Uploads::store(const File& file) const {
  if (!usableName(file.name))
    return Errorf("{}: {}", ErrInvalidFilename, Quote(file.part.filename));
  if (file.part.size > max_size_) {
    return Errorf("{}: must be <= {} KB", ErrMaxSizeExceeded, max_size_ / 1024);
  }
  Fd in(::open(file.part.temp_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Errorf("opening multipart file header: {}", osError(errno));

  char head[mime::kSniffLen] = {};
  ssize_t got;
  do {
    got = ::read(in.get(), head, sizeof head);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Errorf("reading file header: {}", osError(errno));
  // An empty file is refused here.
  if (got == 0) return Error::New("reading file header: EOF");
  const std::string type = mime::DetectContentType(std::string_view(head, sizeof head));
  if (!formats_.empty()) {
    // Content reported as application/octet-stream is matched by its extension instead, dot
    // included, so the accepted formats can mix "image/png" with ".dat".
    const std::string compared = type == "application/octet-stream" ? extension(file.name) : type;
    if (std::find(formats_.begin(), formats_.end(), compared) == formats_.end()) {
      return Errorf("{}: must be one of[[{}]], received[{}]", ErrUnacceptedFormat, join(formats_),
                    compared);
    }
  }
  // The sniffing read moved the offset; without this the copy would lack the start of the file.
  if (::lseek(in.get(), 0, SEEK_SET) != 0) return Errorf("rewinding seek: {}", osError(errno));

  // The bytes go to a temporary name and appear under their own only when
  // complete; whatever fails, the temporary goes.
  const std::string temp = temp_dir_ + "/.store-" + NewUUID().substr(0, 8);
  // Removes the temporary name on every return from here on. After a rename that name is already
  // gone and unlink changes nothing; after a link it drops the extra name and the target remains.
  // It refers to temp, which must therefore be declared first.
  struct Unlink {
    const std::string& path;
    ~Unlink() { ::unlink(path.c_str()); }
  } cleanup{temp};
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_));
  if (out.get() < 0) return Errorf("creating destFolder file: {}", osError(errno));

  progress counter(file.name, file.part.size, log_);
  std::vector<char> chunk(32 * 1024);
  Error err;
  while (!err) {
    const ssize_t n = ::read(in.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = osError(errno);
      break;
    }
    if (n == 0) break;
    counter.Add(static_cast<std::uint64_t>(n));
    // write may take fewer bytes than asked, so the rest is offered again from done; an
    // interrupted write is repeated.
    for (ssize_t done = 0; done < n && !err;) {
      const ssize_t w = ::write(out.get(), chunk.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno != EINTR) err = osError(errno);
      if (w > 0) done += w;
    }
  }
  // Flushes the data before the final name appears, so a disk error found here keeps the file from
  // being published.
  if (!err && ::fsync(out.get()) != 0) err = osError(errno);
  // A write error may surface only at close, so it fails the store too; an earlier error is kept
  // as the one returned.
  if (Error close_err = out.Close()) {
    if (log_) log_->Error("closing destFolder file: {}", close_err.Text());
    if (!err) err = close_err;
  }
  // Reading is over by now, so a failure here is logged and does not fail the store.
  if (Error close_err = in.Close(); close_err && log_) {
    log_->Error("closing multipart file: {}", close_err.Text());
  }
  if (err) return Errorf("saving to destFolder: {}", err);

  // Two parts whose names sanitize alike meet at this path: with refuse_existing_ the later one
  // gets ErrFileExists, otherwise it replaces the earlier.
  const std::string target = dest_ + "/" + file.name;
  if (refuse_existing_) {
    // link() never replaces: the check and the store are one step.
    if (::link(temp.c_str(), target.c_str()) != 0) {
      if (errno == EEXIST) return Errorf("{}: {}", ErrFileExists, file.name);
      return Errorf("saving to destFolder: {}", osError(errno));
    }
  } else if (::rename(temp.c_str(), target.c_str()) != 0) {
    return Errorf("saving to destFolder: {}", osError(errno));
  }
  return {};
}

}  // namespace tavri::toolkit::upload
