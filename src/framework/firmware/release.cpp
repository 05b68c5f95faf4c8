/*
 * Turns outside text into checked values: the firmware settings, the metadata server's JSON and
 * the release built from one of its entries. Small helpers read one member each and share a
 * convention: an absent or null member is no error, one of the wrong kind yields an error naming
 * its path. DecodeMetadata stops at the first such error, whereas DecodeFWConf records the first
 * and carries on. createSemver then takes a decoded entry and derives the file name and the
 * checksum forms.
 */
#include "framework/firmware/release.hpp"

#include <charconv>

#include "toolkit/base64.hpp"
#include "toolkit/http/message.hpp"
#include "toolkit/json.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/quote.hpp"

namespace tavri::framework::firmware {
namespace {

using In = nlohmann::json;

// An exact key wins; only without one are the keys compared ignoring case, so "Dir" still serves
// for "dir". A value that is not an object counts as having no members. The pointer leads into
// `obj` and is valid only while that lives unchanged.
const In* member(const In& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (const auto& [k, v] : obj.items()) {
    if (toolkit::http::EqualFold(k, key)) return &v;
  }
  return nullptr;
}

Error kindError(const std::string& path, std::string_view want, const In& got) {
  return Errorf("json: cannot unmarshal {} into {} of type {}", got.type_name(), path, want);
}

// Null and absent members leave the target as it is.
Error text(const In& obj, std::string_view key, std::string& out, const std::string& path) {
  const In* v = member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return kindError(path + "." + std::string(key), "string", *v);
  out = v->get<std::string>();
  return {};
}

// Whole numbers written as floats pass: 3.0 is stored as 3, while 3.5 changes when cast to an
// integer and back and so is refused.
Error integer(const In& obj, std::string_view key, std::int64_t& out, const std::string& path) {
  const In* v = member(obj, key);
  if (!v || v->is_null()) return {};
  if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
    return {};
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (d == static_cast<double>(static_cast<std::int64_t>(d))) {
      out = static_cast<std::int64_t>(d);
      return {};
    }
  }
  return kindError(path + "." + std::string(key), "int64", *v);
}

// `out` is null for an absent or null member, so callers test it before reading further. On an
// error it still points at the value of the wrong type and must not be used.
Error object(const In& obj, std::string_view key, const In*& out, const std::string& path) {
  out = member(obj, key);
  if (out && out->is_null()) out = nullptr;
  if (out && !out->is_object()) return kindError(path + "." + std::string(key), "object", *out);
  return {};
}

Error href(const In& links, std::string_view key, std::string& out, const std::string& path) {
  const In* link = nullptr;
  if (Error err = object(links, key, link, path)) return err;
  if (!link) return {};
  return text(*link, "href", out, path + "." + std::string(key));
}

// `p` is the entry's place in the document, such as "metadata._embedded.firmware[0]", and prefixes
// the paths in errors. After an error `e` may be partly filled; DecodeMetadata discards it.
Error decodeEntry(const In& v, ReleaseEntry& e, const std::string& p) {
  if (!v.is_object()) return kindError(p, "object", v);
  for (auto [key, field] : {std::pair{"channel", &e.channel},
                            {"created", &e.created},
                            {"id", &e.id},
                            {"md5", &e.md5},
                            {"sha256_checksum", &e.sha256_checksum},
                            {"platform", &e.platform},
                            {"product", &e.product},
                            {"updated", &e.updated},
                            {"version", &e.version}}) {
    if (Error err = text(v, key, *field, p)) return err;
  }
  for (auto [key, field] : {std::pair{"file_size", &e.file_size},
                            {"version_major", &e.version_major},
                            {"version_minor", &e.version_minor},
                            {"version_patch", &e.version_patch}}) {
    if (Error err = integer(v, key, *field, p)) return err;
  }
  const In* tags = nullptr;
  if (Error err = object(v, "tags", tags, p)) return err;
  if (tags) {
    if (Error err = text(*tags, "channel", e.tags.channel, p + ".tags")) return err;
    if (Error err = text(*tags, "restricted", e.tags.restricted, p + ".tags")) return err;
  }
  const In* links = nullptr;
  if (Error err = object(v, "_links", links, p)) return err;
  if (links) {
    const std::string lp = p + "._links";
    if (Error err = href(*links, "self", e.links.self, lp)) return err;
    if (Error err = href(*links, "data", e.links.data, lp)) return err;
    if (Error err = href(*links, "changelog", e.links.changelog, lp)) return err;
    if (const In* upload = member(*links, "upload"); upload && !upload->is_null()) {
      if (!upload->is_array()) return kindError(lp + ".upload", "array", *upload);
      for (const auto& u : *upload) {
        std::pair<std::string, std::string> item;
        if (!u.is_object()) return kindError(lp + ".upload", "object", u);
        if (Error err = text(u, "name", item.first, lp + ".upload")) return err;
        if (Error err = text(u, "href", item.second, lp + ".upload")) return err;
        e.links.upload.push_back(std::move(item));
      }
    }
  }
  return {};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

// Splits at the last colon; without one the port keeps Endpoint's default. "host:8443" gives
// "host" and 8443, whereas "host:", "host:0", "host:70000" and "host:80x" are errors.
Result<Endpoint> ParseEndpoint(std::string_view text) {
  Endpoint out;
  const auto colon = text.rfind(':');
  const auto bracket = text.rfind(']');
  // In a bracketed IPv6 address the colons before "]" are part of the host, so only a colon after
  // it starts a port. The host keeps its brackets.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    const std::string_view port = text.substr(colon + 1);
    unsigned v = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || v == 0 ||
        v > 65535) {
      return Errorf("invalid port in {}", Quote(text));
    }
    out.port = static_cast<std::uint16_t>(v);
    text = text.substr(0, colon);
  }
  out.host = std::string(text);
  return out;
}

// Keeps decoding after an error, so one bad setting does not cost the others and the result is
// usable in part. `err` receives the first error; with a null `err` errors go unreported.
FWConf DecodeFWConf(const toolkit::Config& section, Error* err) {
  FWConf conf;
  const auto fail = [&](Error e) {
    if (err && !*err) *err = std::move(e);
  };
  const In& root = section.Json();
  if (Error e = text(root, "dir", conf.dir, "firmware")) fail(e);
  const In* skus = nullptr;
  if (Error e = object(root, "sku", skus, "firmware")) fail(e);
  if (skus) {
    for (const auto& [name, entry] : skus->items()) {
      const std::string path = "firmware.sku." + name;
      if (!entry.is_object()) {
        fail(kindError(path, "object", entry));
        continue;
      }
      Product p;
      for (auto [key, field] : {std::pair{"product", &p.product},
                                {"platform", &p.platform},
                                {"constraint", &p.constraint}}) {
        if (Error e = text(entry, key, *field, path)) fail(e);
      }
      // Lower-cased so that the lower-case product names from Manager match. Names differing only
      // in case share one entry, the last read winning. A product with a bad field is stored as
      // well, that field left as it was.
      conf.sku[lower(name)] = std::move(p);
    }
  }
  for (auto [key, field] :
       {std::pair{"metadataHost", &conf.metadata_host}, {"downloadHost", &conf.download_host}}) {
    std::string value;
    if (Error e = text(root, key, value, "firmware")) {
      fail(e);
      continue;
    }
    // An empty or missing setting leaves the endpoint as FWConf made it; Liaison refuses to build
    // a request while the host is empty.
    if (value.empty()) continue;
    auto ep = ParseEndpoint(value);
    if (!ep) {
      fail(Errorf("firmware.{}: {}", key, ep.Err()));
      continue;
    }
    *field = *ep;
  }
  return conf;
}

nlohmann::ordered_json ToJson(const SemVer& r) {
  return nlohmann::ordered_json{
      {"id", r.ID},
      {"product", r.Product},
      {"platform", r.Platform},
      {"channel", r.Channel},
      {"major", r.Major},
      {"minor", r.Minor},
      {"patch", r.Patch},
      {"filename", r.Filename},
      {"size", r.Size},
      {"sha256_hex", r.Sha256Hex},
      {"sha256_base64", r.Sha256Base64},
      {"md5", r.MD5},
      {"link", r.Link},
      {"version", r.Version.String()},
      {"queried_at", toolkit::FormatTime(r.QueriedAt)},
  };
}

// A document without "_embedded" or its "firmware" list gives an empty list, not an error;
// Liaison::query is what rejects that. One malformed entry fails the whole document.
Result<std::vector<ReleaseEntry>> DecodeMetadata(std::string_view body) {
  if (!toolkit::json::DepthWithin(body)) return Error::New("json: document nests too deep");
  // With exceptions switched off, a syntax error shows as a discarded value.
  In doc = In::parse(body, nullptr, false);
  if (doc.is_discarded()) return Error::New("invalid character in JSON document");
  if (!doc.is_object()) return kindError("metadata", "object", doc);
  std::vector<ReleaseEntry> out;
  const In* embedded = nullptr;
  if (Error err = object(doc, "_embedded", embedded, "metadata")) return err;
  if (!embedded) return out;
  const In* list = member(*embedded, "firmware");
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return kindError("metadata._embedded.firmware", "array", *list);
  for (std::size_t i = 0; i < list->size(); ++i) {
    ReleaseEntry e;
    if (Error err =
            decodeEntry((*list)[i], e, "metadata._embedded.firmware[" + std::to_string(i) + "]"))
      return err;
    out.push_back(std::move(e));
  }
  return out;
}

// Returns 32 raw bytes, not text: each pair of digits becomes one byte, so "1f" gives 1 * 16 + 15
// = 31. Either letter case is accepted.
Result<std::string> DecodeSha256Hex(std::string_view hex) {
  if (hex.size() != 64) return Errorf("sha256 checksum {} is not 64 hex digits", Quote(hex));
  std::string out;
  out.reserve(32);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return Errorf("sha256 checksum {} is not 64 hex digits", Quote(hex));
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// A link ending in "/data/ab/fw.bin?sig=1" gives the file name "ab/fw.bin". Checksum and version
// are parsed here even if the caller did so before, because the raw digest and the parsed version
// go into the result; either failing ends in an error.
Result<SemVer> createSemver(const ReleaseEntry& entry, std::chrono::system_clock::time_point now) {
  // The file is named by the link's path; a query or fragment (a signed
  // link) is not part of the file name.
  std::string_view path = entry.links.data;
  path = path.substr(0, path.find_first_of("?#"));
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The last two parts form the file name and something must precede them: "/ab/fw.bin" splits
  // into three parts, the first empty, and passes, while "ab/fw.bin" has two and fails.
  if (parts.size() < 3) return Errorf("not enough elements in link[{}]", entry.links.data);

  auto sha = DecodeSha256Hex(entry.sha256_checksum);
  if (!sha) return sha.Err();
  auto version = toolkit::semver::Version::Parse(entry.version);
  if (!version) return version.Err();

  SemVer r;
  r.ID = entry.id;
  r.Product = entry.product;
  r.Platform = entry.platform;
  r.Channel = entry.channel;
  r.Major = entry.version_major;
  r.Minor = entry.version_minor;
  r.Patch = entry.version_patch;
  r.Filename = std::string(parts[parts.size() - 2]) + "/" + std::string(parts.back());
  r.Size = entry.file_size;
  r.Sha256Hex = lower(entry.sha256_checksum);
  r.Sha256Base64 = toolkit::Base64Encode(*sha);
  r.MD5 = entry.md5;
  r.Link = entry.links.data;
  r.Version = std::move(*version);
  // Liaison::cached measures the release's age from this time, so `now` must come from the same
  // clock.
  r.QueriedAt = now;
  return r;
}

// Accepts ASCII letters, digits, '.', '_' and '-'. As '/' is not among them and "." and ".." are
// refused, an accepted name is a single path component and cannot lead to another directory.
bool ValidName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tavri::framework::firmware
