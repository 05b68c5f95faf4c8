#pragma once
// A file server for a URL prefix: files with their content type, directories
// as a list of links. A path that resolves outside the directory (dot-dot,
// encoded dot-dot, a symbolic link out) is answered 404.
#include <string>

#include "toolkit/http/message.hpp"

namespace tavri::toolkit::http {

Handler StaticFiles(std::string prefix, std::string directory);

// The content type served for a file name, by its extension.
std::string ContentTypeFor(const std::string& name);

}  // namespace tavri::toolkit::http
