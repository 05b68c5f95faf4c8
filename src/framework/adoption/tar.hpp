#pragma once
// A directory tree packed as a tar archive, optionally gzip-compressed, with
// entry names relative to the directory's parent ("/etc/ssl/..." for /tmp/x/etc).
#include <filesystem>

#include "toolkit/error.hpp"

namespace tavri::framework::adoption {

inline const Error ErrWrongExtension = Error::Sentinel("incorrect filename extension");

struct TarOptions {
  bool gzip = false;
};

// Packs `source` (itself included, then its contents in lexical order, depth
// first) into `archive`. With gzip the name must end in ".tar.gz" or ".tgz",
// without it in ".tar" (ErrWrongExtension otherwise). USTAR headers carry
// name, mode, size and modification time (owner 0). Directories, regular
// files and symbolic links are packed; other file types are an error. A
// failed archive is removed.
Error Tar(const std::filesystem::path& archive, const std::filesystem::path& source,
          TarOptions options = {});

}  // namespace tavri::framework::adoption
