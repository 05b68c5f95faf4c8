/*
 * Keeps pictures in memory by path and builds PNG files from a text seed, using zlib for the
 * checksum and the compression. Put checks a JSON request, takes the given bytes or calls
 * GeneratedPng, stores the result and answers through Describe. The map is shared between callers,
 * so each method that touches it after construction locks mu_ for itself and hands out copies.
 */
#include "cover_store.hpp"

#include <zlib.h>

#include <cstdint>

#include "toolkit/base64.hpp"

namespace tavri::tools::device_sim {
namespace {

// A real picture is a few hundred KiB; the cap only keeps a control call
// from filling the memory.
constexpr std::size_t kMaxCoverBytes = 8 * 1024 * 1024;

// Most significant byte first, as PNG wants its integers: 16 becomes 00 00 00 10.
void put32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void chunk(std::string& out, const char* type, const std::string& data) {
  // The length covers the data alone, while the checksum covers the type and the data. An empty
  // chunk such as IEND therefore has length 0 but still a checksum over its four type letters.
  put32(out, static_cast<std::uint32_t>(data.size()));
  const std::string typed = std::string(type, 4) + data;
  out += typed;
  put32(out, static_cast<std::uint32_t>(
                 ::crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

// A path as the HTTP server sees it: absolute, no query, no control bytes.
bool usablePath(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.size() > 1024) return false;
  // Bytes are compared as unsigned, so those above 0x7f, as in UTF-8 names, pass.
  for (unsigned char c : path) {
    if (c <= 0x20 || c == 0x7f || c == '?' || c == '#') return false;
  }
  return true;
}

}  // namespace

std::string GeneratedPng(const std::string& seed, unsigned side) {
  // The seed's CRC-32 supplies the colours, so the same seed gives the same picture.
  const auto h = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(seed.data()), static_cast<uInt>(seed.size())));
  std::string raw;
  // One filter byte plus three colour bytes per pixel in each row: 16 * (1 + 48) = 784 bytes at
  // the default side.
  raw.reserve(side * (1 + 3 * side));
  for (unsigned y = 0; y < side; ++y) {
    raw.push_back(0);  // filter: none
    for (unsigned x = 0; x < side; ++x) {
      // Gives diagonal bands four pixels wide: x + y from 0 to 3 is a stripe, 4 to 7 is not, 8 to
      // 11 is again. With h = 0x12345678 a stripe pixel is 12 34 56 and the others are ED 34 78.
      const bool stripe = ((x + y) / 4) % 2 == 0;
      raw.push_back(static_cast<char>(stripe ? h >> 24 : ~h >> 24));
      raw.push_back(static_cast<char>(h >> 16));
      raw.push_back(static_cast<char>(stripe ? h >> 8 : h));
    }
  }
  // compressBound gives the worst case; compress then sets packed_size to the real length, and the
  // resize cuts off the unused tail.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
           reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
  packed.resize(packed_size);

  std::string ihdr;
  put32(ihdr, side);
  put32(ihdr, side);
  // The explicit length is needed because the literal contains zero bytes, at which a plain
  // conversion would stop.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  std::string out("\x89PNG\r\n\x1a\n", 8);
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", "");
  return out;
}

CoverStore::CoverStore(const std::string& seed) : seed_(seed) {
  // Uses the same seed as Put does by default, so a Put with an empty object brings this picture
  // back.
  covers_[kDefaultCoverPath] = Cover{GeneratedPng(seed_ + kDefaultCoverPath), "image/png"};
}

std::optional<Cover> CoverStore::Find(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = covers_.find(path);
  if (it == covers_.end()) return std::nullopt;
  return it->second;
}

Result<Json> CoverStore::Put(const Json& body) {
  if (!body.is_object()) return Error::New("a cover is a JSON object");
  // Tells three cases apart: an absent key gives the fallback, a value of another type gives
  // nullopt, and a string gives its text.
  const auto text = [&body](const char* key, const char* fallback) -> std::optional<std::string> {
    auto it = body.find(key);
    if (it == body.end()) return std::string(fallback);
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto path = text("path", kDefaultCoverPath);
  if (!path || !usablePath(*path)) return Error::New("path: an absolute path without query or blanks");
  const auto type = text("contentType", "image/png");
  if (!type || type->empty() || type->find_first_of("\r\n") != std::string::npos) {
    return Error::New("contentType: a media type");
  }
  Cover cover{std::string(), *type};
  // Given bytes win: when "base64" is present, "seed" is not even read.
  if (auto b64 = body.find("base64"); b64 != body.end()) {
    auto bytes = b64->is_string() ? toolkit::Base64Decode(b64->get<std::string>()) : std::nullopt;
    if (!bytes) return Error::New("base64: the picture's bytes in standard Base64");
    if (bytes->size() > kMaxCoverBytes) return Error::New("base64: at most 8 MiB");
    cover.bytes = std::move(*bytes);
  } else {
    const std::string own = seed_ + *path;
    const auto seed = text("seed", own.c_str());
    if (!seed) return Error::New("seed: a text");
    cover.bytes = GeneratedPng(*seed);
  }
  {
    // The picture is built before the lock is taken, so readers do not wait for the compression.
    // The block ends before Describe, which locks the same non-recursive mutex.
    std::lock_guard lock(mu_);
    covers_[*path] = std::move(cover);
  }
  return Describe(*path);
}

Result<Json> CoverStore::Describe(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = covers_.find(path);
  if (it == covers_.end()) return Errorf("no cover at {}", path);
  return Json{{"path", path},
              {"contentType", it->second.content_type},
              {"size", it->second.bytes.size()},
              {"base64", toolkit::Base64Encode(it->second.bytes)}};
}

Json CoverStore::List() const {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (const auto& [path, cover] : covers_) {
    out.push_back(Json{{"path", path}, {"contentType", cover.content_type}, {"size", cover.bytes.size()}});
  }
  return out;
}

}  // namespace tavri::tools::device_sim
