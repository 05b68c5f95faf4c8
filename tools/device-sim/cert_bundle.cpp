/*
 * Unpacks a gzip-compressed tar archive held in memory into a directory and lists the files it
 * wrote. UnpackBundle walks the entries with libarchive: safeRelative turns each name into a path
 * below the root, the limits are checked before an entry's data is read, and writeFile stores the
 * content. A failure ends the walk at once, so files from earlier entries stay on disk.
 */
#include "cert_bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace tavri::tools::device_sim {
namespace {

namespace fs = std::filesystem;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The entry's name relative to the archive root; empty when it is unsafe.
std::string safeRelative(const char* raw) {
  // Walks the name part by part and drops those that add nothing, so "/etc/./ssl/" becomes
  // "etc/ssl". One ".." empties the whole result, even where the path would stay inside, as in
  // "a/../b".
  if (!raw) return {};
  std::string name(raw);
  fs::path rel;
  for (const auto& part : fs::path(name)) {
    const std::string p = part.string();
    if (p.empty() || p == "/" || p == ".") continue;
    if (p == "..") return {};
    rel /= part;
  }
  return rel.string();
}

Error writeFile(const fs::path& path, const std::string& data, mode_t mode) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and O_TRUNC
  // drops the content of an existing file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Errorf("creating {}: {}", path.string(), std::string(std::strerror(errno)));
  ::fchmod(fd, mode);  // also when the file existed with other bits
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Errorf("writing {}: {}", path.string(), std::string(std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Errorf("closing {}: {}", path.string(), std::string(std::strerror(errno)));
  return {};
}

}  // namespace

Result<std::vector<std::string>> UnpackBundle(std::span<const std::uint8_t> bytes,
                                              const fs::path& root, BundleLimits limits) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return Error::New("archive: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Errorf("opening bundle: {}", std::string(archive_error_string(a.get())));
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return Errorf("creating {}: {}", root.string(), ec.message());

  std::vector<std::string> written;
  std::uint64_t total = 0;
  std::size_t entries = 0;
  archive_entry* entry = nullptr;
  while (true) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return Errorf("reading bundle: {}", std::string(archive_error_string(a.get())));
    }
    // Counts directories and the root entry too, so with the default limit of 64 the 65th header
    // ends the unpacking.
    if (++entries > limits.max_entries) return Error::New("bundle: too many entries");
    const char* raw = archive_entry_pathname(entry);
    const std::string rel = safeRelative(raw);
    const auto type = archive_entry_filetype(entry);
    if (rel.empty()) {
      // The root directory itself ("/" or "."): nothing to make.
      if (type == AE_IFDIR && raw && std::string(raw).find("..") == std::string::npos) continue;
      return Errorf("bundle: unsafe entry name {}", std::string(raw ? raw : ""));
    }
    const fs::path target = root / rel;
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
      if (ec) return Errorf("creating {}: {}", target.string(), ec.message());
      continue;
    }
    if (type != AE_IFREG) return Errorf("bundle: {} is neither a file nor a directory", rel);
    const la_int64_t size = archive_entry_size(entry);
    // Compares with the room left instead of adding first, so a huge size cannot overflow the sum.
    // total stays within the limit, so the subtraction cannot wrap: with 4194304 allowed and
    // 4000000 used, 194304 remain and an entry of 200000 is refused.
    if (size < 0 || static_cast<std::uint64_t>(size) > limits.max_total_bytes - total) {
      return Errorf("bundle: larger than {} bytes", limits.max_total_bytes);
    }
    total += static_cast<std::uint64_t>(size);
    std::string data(static_cast<std::size_t>(size), '\0');
    const la_ssize_t n = archive_read_data(a.get(), data.data(), data.size());
    if (n < 0 || static_cast<std::size_t>(n) != data.size()) {
      return Errorf("reading {}: {}", rel, std::string(archive_error_string(a.get())));
    }
    // A tar may list a file without an entry for its directory, so the parents are made here.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Errorf("creating {}: {}", target.parent_path().string(), ec.message());
    const bool is_key = target.extension() == ".key";
    if (Error err = writeFile(target, data, is_key ? 0600 : 0644)) return err;
    written.push_back(rel);
  }
  return written;
}

}  // namespace tavri::tools::device_sim
