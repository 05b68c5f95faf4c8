/*
 * Reads a multipart body part by part into a Form, which owns the temporary files listed in
 * temps_. ReadForm adds each path to that list as soon as the file exists, so the destructor
 * unlinks it on an error return.
 */
#include "toolkit/multipart/form.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tavri::toolkit::multipart {
namespace {

Error osError(const char* op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

Error writeAll(int fd, const char* data, std::size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return osError("write", path, errno);
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace

// exchange leaves the source with an empty list, so its destructor does not unlink the files
// handed over.
Form::Form(Form&& other) noexcept
    : values(std::move(other.values)),
      files(std::move(other.files)),
      temps_(std::exchange(other.temps_, {})) {}

Form& Form::operator=(Form&& other) noexcept {
  if (this != &other) {
    // Its own files go first, since overwriting temps_ would lose their paths.
    RemoveAll();
    values = std::move(other.values);
    files = std::move(other.files);
    temps_ = std::exchange(other.temps_, {});
  }
  return *this;
}

Form::~Form() {
  RemoveAll();
}

void Form::RemoveAll() {
  for (const std::string& path : temps_) ::unlink(path.c_str());
  temps_.clear();
}

Result<Form> ReadForm(Reader& reader, const std::string& temp_dir, std::uint64_t max_value_bytes) {
  Form form;  // removes what it holds on every early return
  std::uint64_t value_bytes = 0;
  std::vector<char> chunk(32 * 1024);
  while (true) {
    auto next = reader.NextPart();
    if (!next) return next.Err();
    if (!*next) break;
    const PartHeader& header = **next;
    const std::string name = header.FormName();
    if (name.empty()) continue;
    const std::optional<std::string> filename = header.FileName();

    if (!filename) {
      std::string value;
      while (true) {
        auto n = reader.Read(chunk.data(), chunk.size());
        if (!n) return n.Err();
        if (*n == 0) break;
        value_bytes += *n;
        // Counts across all value parts, without file bytes. With a limit of 100, values of 60 and
        // 41 bytes fail in the second.
        if (value_bytes > max_value_bytes) return ErrMessageTooLarge;
        value.append(chunk.data(), *n);
      }
      form.values[name].push_back(std::move(value));
      continue;
    }

    std::string path = temp_dir + "/.part-XXXXXX";
    // mkstemp replaces the XXXXXX in path with the name it chose; the sent file name has no part
    // in it.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return osError("create", path, errno);
    form.temps_.push_back(path);
    FileHeader file{*filename, header, 0, path};
    Error err;
    while (!err) {
      auto n = reader.Read(chunk.data(), chunk.size());
      if (!n) {
        err = n.Err();
        break;
      }
      if (*n == 0) break;
      err = writeAll(fd, chunk.data(), *n, path);
      file.size += *n;
    }
    // close can report a delayed write error. An earlier error is kept, as it came first.
    if (::close(fd) != 0 && !err) err = osError("close", path, errno);
    if (err) return err;
    form.files[name].push_back(std::move(file));
  }
  return form;
}

}  // namespace tavri::toolkit::multipart
