/*
 * Writes a directory tree as a USTAR archive, compressed with gzip when asked. Tar checks the
 * name, opens the file and owns its descriptor; writeArchive sends everything through one Output,
 * which either writes straight to the descriptor or deflates first. Walker emits a header for each
 * entry and, for regular files, the contents padded to whole blocks. The order is fixed: Open, the
 * entries, the two end blocks, then Finish; a failure at any of these steps makes Tar delete the
 * file.
 */
#include "framework/adoption/tar.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tavri::framework::adoption {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 512;

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Bytes to the archive file, through a gzip stream when asked.
class Output {
 public:
  // The descriptor is borrowed: Tar closes it after this object is gone.
  Output(int fd, bool gzip) : fd_(fd), gzip_(gzip) {}
  ~Output() {
    // deflateEnd is only due once deflateInit2 has succeeded, which deflating_ records.
    if (deflating_) deflateEnd(&z_);
  }
  // A copy would share zlib's internal state and release it twice.
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  Error Open() {
    if (!gzip_) return {};
    // Window bits 15 + 16: a gzip header and trailer around the deflate stream.
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      return Error::New("creating gzip writer failed");
    }
    deflating_ = true;
    return {};
  }

  Error Write(std::string_view bytes) {
    if (!gzip_) return writeFd(bytes);
    return deflateSome(bytes, Z_NO_FLUSH);
  }

  // Ends the gzip stream (its trailer); the tar end blocks come first.
  Error Finish() {
    if (!gzip_) return {};
    return deflateSome({}, Z_FINISH);
  }

 private:
  // Feeds the input to zlib and writes out each buffer it fills. Callers pass at most 32 KiB at a
  // time, well within the range of uInt.
  Error deflateSome(std::string_view bytes, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z_.avail_in = static_cast<uInt>(bytes.size());
    std::array<char, 32 * 1024> out{};
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out.data());
      z_.avail_out = static_cast<uInt>(out.size());
      const int rc = deflate(&z_, flush);
      // Z_BUF_ERROR is no failure here: it means no progress was possible, as when the previous
      // round filled the buffer exactly and nothing is left over.
      if (rc == Z_STREAM_ERROR) return Error::New("gzip stream error");
      if (Error err = writeFd({out.data(), out.size() - z_.avail_out})) return err;
      // Without a flush, the work is done when the input is used up and the output buffer still
      // has room. With Z_FINISH only Z_STREAM_END counts, since before it zlib still holds data or
      // the trailer.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0))
        return {};
    }
  }

  Error writeFd(std::string_view data) {
    while (!data.empty()) {
      // write may take only part of the data: if 600 of 1000 bytes go out, the loop comes round
      // for the other 400.
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Errorf("write archive: {}", std::strerror(errno));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  int fd_;
  bool gzip_;
  bool deflating_ = false;
  z_stream z_{};
};

// An octal number filling `field` but its last byte, which stays NUL.
bool putOctal(char* field, std::size_t size, std::uint64_t value) {
  // Digits go in from the right, with leading zeros: 0755 in an 8-byte field gives 0000755. A
  // remainder after the last digit means the value did not fit, so a 12-byte field, with 11
  // digits, holds sizes just below 8 GiB.
  for (std::size_t i = size - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  return value == 0;
}

// A USTAR header (POSIX.1-1988). Names longer than 100 bytes are split into
// prefix and name at a "/".
Result<std::array<char, kBlock>> ustarHeader(const std::string& name, const struct stat& st,
                                             char type, std::uint64_t size,
                                             const std::string& link) {
  // Starting from zeros supplies the NUL padding for texts shorter than their fields.
  std::array<char, kBlock> h{};
  std::string prefix, base = name;
  if (base.size() > 100) {
    // The prefix field holds 155 bytes, so the search starts at index 155. The last usable slash
    // gives the shortest base; if that is over 100 bytes, no other split can work. A 180-byte name
    // cut at index 150 leaves a 150-byte prefix and a 29-byte base.
    const auto cut = name.rfind('/', 155);
    if (cut == std::string::npos || cut == 0 || name.size() - cut - 1 > 100 ||
        name.size() - cut - 1 == 0) {
      return Errorf("{}: name too long for the archive", name);
    }
    prefix = name.substr(0, cut);
    base = name.substr(cut + 1);
  }
  if (link.size() > 100) return Errorf("{}: link target too long for the archive", name);
  std::memcpy(h.data(), base.data(), base.size());
  // Mode with the file type bits, as the Go and GNU writers set them.
  const std::uint64_t type_bits = S_ISDIR(st.st_mode)   ? 040000
                                  : S_ISREG(st.st_mode) ? 0100000
                                                        : 0120000;
  // Owner and group are written as 0, whoever owns the files on disk. Times before 1970 become 0,
  // as the octal field has no sign.
  bool ok = putOctal(h.data() + 100, 8, (st.st_mode & 07777) | type_bits) &&
            putOctal(h.data() + 108, 8, 0) && putOctal(h.data() + 116, 8, 0) &&
            putOctal(h.data() + 124, 12, size) &&
            putOctal(h.data() + 136, 12,
                     static_cast<std::uint64_t>(std::max<time_t>(st.st_mtim.tv_sec, 0)));
  if (!ok) return Errorf("{}: size or time too large for the archive", name);
  h[156] = type;
  std::memcpy(h.data() + 157, link.data(), link.size());
  // The literal is split because \000 in one piece would be read as a single octal escape and lose
  // the two version digits.
  std::memcpy(h.data() + 257,
              "ustar\0"
              "00",
              8);
  putOctal(h.data() + 329, 8, 0);
  putOctal(h.data() + 337, 8, 0);
  std::memcpy(h.data() + 345, prefix.data(), prefix.size());
  // The checksum is taken with its own field as blanks.
  std::memset(h.data() + 148, ' ', 8);
  std::uint64_t sum = 0;
  // char may be signed, and bytes above 127 would then lower the sum. The largest possible sum,
  // 512 times 255 or 130560, fits in six octal digits.
  for (char c : h) sum += static_cast<unsigned char>(c);
  putOctal(h.data() + 148, 7, sum);
  h[155] = ' ';
  return h;
}

// Walks a tree depth first and writes each entry to the shared Output. strip_ is the number of
// leading bytes cut from every path to form its name in the archive.
class Walker {
 public:
  Walker(Output& out, std::size_t strip) : out_(out), strip_(strip) {}

  // `path` and everything below it, parents before children.
  Error Walk(const fs::path& path) {
    // lstat does not follow symbolic links, so a link is stored as a link and the walk does not
    // descend through it.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return Errorf("lstat {}: {}", path.string(), std::strerror(errno));
    if (Error err = writeEntry(path, st)) return err;
    if (!S_ISDIR(st.st_mode)) return {};

    std::error_code ec;
    // Directory order is unspecified; collecting and sorting the names makes the order of entries
    // repeatable.
    std::vector<fs::path> children;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path());
    }
    // An iterator that fails becomes the end iterator, so the loop stops early and the error shows
    // only here.
    if (ec) return Errorf("reading directory {}: {}", path.string(), ec.message());
    std::sort(children.begin(), children.end(), [](const fs::path& a, const fs::path& b) {
      return a.filename().string() < b.filename().string();
    });
    for (const auto& child : children) {
      if (Error err = Walk(child)) return err;
    }
    return {};
  }

 private:
  Error writeEntry(const fs::path& path, const struct stat& st) {
    const std::string full = path.string();
    // With source /tmp/ab/etc, strip_ is 7 and /tmp/ab/etc/ssl is stored as /etc/ssl.
    const std::string name = full.substr(strip_);
    std::string link;
    char type;
    // Stays 0 for directories and links, which have no data blocks after their header.
    std::uint64_t size = 0;
    if (S_ISREG(st.st_mode)) {
      type = '0';
      size = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      type = '5';
    } else if (S_ISLNK(st.st_mode)) {
      type = '2';
      std::error_code ec;
      link = fs::read_symlink(path, ec).string();
      if (ec) return Errorf("readlink {}: {}", full, ec.message());
    } else {
      return Errorf("{}: unsupported file type", full);
    }
    auto header = ustarHeader(name, st, type, size, link);
    if (!header) return header.Err();
    if (Error err = out_.Write({header->data(), header->size()})) return err;
    if (type == '0') return copyFile(path, size);
    return {};
  }

  // Exactly the `size` bytes the header announced, padded to a whole block.
  Error copyFile(const fs::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Errorf("open {}: {}", path.string(), std::strerror(errno));
    Error failure;
    std::vector<char> buf(32 * 1024);
    for (std::uint64_t left = size; left > 0 && !failure;) {
      // Reading no more than left keeps a file that grows meanwhile from overrunning the size in
      // its header.
      const ssize_t n = ::read(fd, buf.data(), std::min<std::uint64_t>(buf.size(), left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = Errorf("read {}: {}", path.string(), std::strerror(errno));
      } else if (n == 0) {
        // The header is already written, so a short file cannot be corrected and has to fail the
        // archive.
        failure = Errorf("{}: file shrank while being archived", path.string());
      } else {
        failure = out_.Write({buf.data(), static_cast<std::size_t>(n)});
        left -= static_cast<std::uint64_t>(n);
      }
    }
    ::close(fd);
    if (failure) return failure;
    static const std::array<char, kBlock> kZeros{};
    // A file of 1300 bytes leaves a tail of 276 and gets 236 zeros; an empty file or an exact
    // multiple of 512 gets none.
    if (const std::size_t tail = size % kBlock; tail != 0)
      return out_.Write({kZeros.data(), kBlock - tail});
    return {};
  }

  Output& out_;
  std::size_t strip_;
};

Error writeArchive(int fd, const fs::path& source, bool gzip) {
  Output out(fd, gzip);
  if (Error err = out.Open()) return err;
  const fs::path src = source.lexically_normal();
  // A trailing slash leaves the path without a file name; taking the parent then makes a/etc/ and
  // a/etc give the same entry names.
  const fs::path base = src.has_filename() ? src : src.parent_path();
  if (Error err = Walker(out, base.parent_path().string().size()).Walk(base)) return err;
  // Two zero blocks end the archive.
  static const std::array<char, 2 * kBlock> kEnd{};
  if (Error err = out.Write({kEnd.data(), kEnd.size()})) return err;
  return out.Finish();
}

}  // namespace

Error Tar(const fs::path& archive, const fs::path& source, TarOptions options) {
  const std::string name = archive.string();
  // The name is checked before the file is opened, so a wrong extension leaves an existing file
  // untouched.
  if (options.gzip) {
    if (!endsWith(name, ".tar.gz") && !endsWith(name, ".tgz")) {
      return Errorf("{}; must be .tar.gz or .tgz", ErrWrongExtension);
    }
  } else if (!endsWith(name, ".tar")) {
    return Errorf("{}; must be .tar", ErrWrongExtension);
  }

  const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Errorf("open {}: {}", name, std::strerror(errno));
  // The end blocks, the gzip trailer and the close all count: a failure in
  // any of them leaves a truncated archive.
  Error failure = writeArchive(fd, source, options.gzip);
  // close can report a late write error, but it does not replace an earlier failure.
  if (::close(fd) != 0 && !failure) failure = Errorf("close {}: {}", name, std::strerror(errno));
  if (failure) {
    std::error_code ec;
    // The result of the removal is ignored so that the caller sees the original failure.
    fs::remove(archive, ec);
  }
  return failure;
}

}  // namespace tavri::framework::adoption
