/*
 * Serves files and directory listings from one directory under a URL prefix. Each request strips
 * the prefix, refuses ".." segments, resolves the rest against the canonical root and checks that
 * the result is still inside it. A directory becomes an HTML listing built in memory; for a
 * regular file the handler sets only the type, path and size and leaves the bytes to the server.
 */
#include "toolkit/http/static_files.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "toolkit/mime/sniff.hpp"

namespace tavri::toolkit::http {
namespace fs = std::filesystem;
namespace {

void notFound(Response& resp) {
  resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp.Write(404, "404 page not found\n");
}

std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// True when `path` is `root` or lies below it (both canonical).
bool within(const fs::path& root, const fs::path& path) {
  // Compares whole components, so /srv/public does not count as lying below /srv/pub, as it would
  // in a string prefix test.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

std::string sniffFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(mime::kSniffLen, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file shorter than kSniffLen ends the read early; cutting to gcount keeps the zero padding
  // out of the detection. A file that cannot be opened leaves an empty head.
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return mime::DetectContentType(head);
}

}  // namespace

std::string ContentTypeFor(const std::string& name) {
  static const std::map<std::string, std::string> kTypes = {
      {".css", "text/css; charset=utf-8"}, {".gif", "image/gif"},       {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"}, {".jpeg", "image/jpeg"},   {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"}, {".mp3", "audio/mpeg"},
      {".png", "image/png"},               {".svg", "image/svg+xml"},   {".txt", "text/plain; charset=utf-8"},
      {".wav", "audio/wav"},               {".webp", "image/webp"},     {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},         {".wasm", "application/wasm"},
  };
  // Lower-cased below, so "A.JPG" finds ".jpg". A name without an extension gives "" and falls
  // through to octet-stream.
  std::string ext = fs::path(name).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// Holds only for the moment of the call; the handler tests the directory again on each request.
Error CheckStaticRoot(const std::string& directory) {
  if (directory.empty()) return Error::New("no directory given");
  std::error_code ec;
  const auto status = fs::status(directory, ec);
  if (ec) return Errorf("stat {}: {}", directory, ec.message());
  if (!fs::is_directory(status)) return Errorf("{} is not a directory", directory);
  return {};
}

Handler StaticFiles(std::string prefix, std::string directory) {
  return [prefix = std::move(prefix), directory = std::move(directory)](Request& req, Response& resp) {
    if (req.path.rfind(prefix, 0) != 0 || (req.path.size() == prefix.size() && prefix.empty())) {
      notFound(resp);
      return;
    }
    std::string rest = req.path.substr(prefix.size());
    // The sizes are equal only when the prefix is empty, so a handler with an empty prefix answers
    // 404 to every path.
    if (rest.size() == req.path.size()) {
      notFound(resp);
      return;
    }
    // Any ".." segment is refused outright, whatever it would resolve to.
    for (const auto& part : fs::path(rest)) {
      // Only whole segments count: "a..b" passes, "a/../b" does not.
      if (part == "..") {
        notFound(resp);
        return;
      }
    }
    std::error_code ec;
    // Symlinks in the root itself are resolved too, so that within compares two canonical paths.
    const fs::path root = fs::weakly_canonical(fs::path(directory), ec);
    if (ec || directory.empty() || !fs::is_directory(root, ec)) {
      notFound(resp);
      return;
    }
    // relative_path drops a leading "/", which would make the join discard root: prefix "/static"
    // leaves "/a.png" as rest. Symlinks are followed, so a link leading out of root fails within.
    // A missing tail is no error here, hence the exists test.
    const fs::path target = fs::weakly_canonical(root / fs::path(rest).relative_path(), ec);
    if (ec || !within(root, target) || !fs::exists(target, ec)) {
      notFound(resp);
      return;
    }
    if (fs::is_directory(target, ec)) {
      std::string body = "<pre>\n";
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(target, ec)) {
        std::string name = e.path().filename().string();
        if (e.is_directory()) name += "/";
        names.push_back(name);
      }
      // Directory iteration has no specified order; sorting keeps the listing stable.
      std::sort(names.begin(), names.end());
      for (const auto& n : names) body += "<a href=\"" + htmlEscape(PathEscape(n)) + "\">" + htmlEscape(n) + "</a>\n";
      body += "</pre>\n";
      resp.headers.Set("Content-Type", "text/html; charset=utf-8");
      resp.Write(200, std::move(body));
      return;
    }
    // Pipes, sockets and devices end here as 404.
    if (!fs::is_regular_file(target, ec)) {
      notFound(resp);
      return;
    }
    std::string type = ContentTypeFor(target.filename().string());
    // A file without an extension (an album cover is named by its track id
    // alone) is served as what its first bytes are.
    if (!target.filename().has_extension()) type = sniffFile(target);
    resp.headers.Set("Content-Type", type);
    resp.file_path = target.string();
    resp.file_size = fs::file_size(target, ec);
    resp.status = 200;
    resp.written = true;
  };
}

}  // namespace tavri::toolkit::http
