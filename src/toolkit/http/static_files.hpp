#pragma once
// A file server for a URL prefix: files with their content type, directories
// as a list of links. A path that resolves outside the directory (dot-dot,
// encoded dot-dot, a symbolic link out) is answered 404.
#include <string>

#include "toolkit/error.hpp"
#include "toolkit/http/message.hpp"

namespace tavri::toolkit::http {

// A directory that is not there (or an empty name) answers 404 to everything.
Handler StaticFiles(std::string prefix, std::string directory);

// Why `directory` cannot be a static root: an empty name (it would resolve
// against the working directory), a missing path or a path that is not a
// directory. No error for a directory.
Error CheckStaticRoot(const std::string& directory);

// The content type served for a file name, by its extension.
std::string ContentTypeFor(const std::string& name);

}  // namespace tavri::toolkit::http
