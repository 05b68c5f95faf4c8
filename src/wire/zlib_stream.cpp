#include "wire/zlib_stream.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace tavri::wire {
namespace {

// zlib counts in uInt; feed large buffers in pieces.
constexpr std::size_t kMaxChunk = UINT_MAX;
constexpr std::size_t kInflateStep = 64 * 1024;

uInt chunk(std::size_t n) {
  return static_cast<uInt>(std::min(n, kMaxChunk));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ZlibCompress(std::span<const std::uint8_t> data) {
  z_stream zs{};
  if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) return std::nullopt;
  std::vector<std::uint8_t> out(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = const_cast<Bytef*>(data.data());
  std::size_t in_left = data.size();
  std::size_t produced = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (produced == out.size()) out.resize(out.size() * 2 + 64);
    zs.avail_in = chunk(in_left);
    zs.next_out = out.data() + produced;
    zs.avail_out = chunk(out.size() - produced);
    const uInt in_before = zs.avail_in, out_before = zs.avail_out;
    rc = deflate(&zs, in_left == zs.avail_in ? Z_FINISH : Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      deflateEnd(&zs);
      return std::nullopt;
    }
    in_left -= in_before - zs.avail_in;
    produced += out_before - zs.avail_out;
  }
  deflateEnd(&zs);
  out.resize(produced);
  return out;
}

std::optional<std::vector<std::uint8_t>> ZlibInflate(std::span<const std::uint8_t> data,
                                                     std::size_t limit) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  std::vector<std::uint8_t> out;
  zs.next_in = const_cast<Bytef*>(data.data());
  std::size_t in_left = data.size();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // One byte beyond the limit is room enough to tell "exactly at the limit"
    // from "too large".
    if (out.size() > limit) break;
    const std::size_t room = std::min(kInflateStep, limit + 1 - out.size());
    const std::size_t produced = out.size();
    out.resize(produced + room);
    zs.next_out = out.data() + produced;
    zs.avail_out = chunk(room);
    zs.avail_in = chunk(in_left);
    const uInt in_before = zs.avail_in;
    rc = inflate(&zs, Z_NO_FLUSH);
    in_left -= in_before - zs.avail_in;
    out.resize(produced + (room - zs.avail_out));
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR with input left cannot happen while there is output room,
    // so any non-OK code here (including a stream cut short) is fatal.
    if (rc != Z_OK || (in_left == 0 && zs.avail_out != 0)) {
      inflateEnd(&zs);
      return std::nullopt;
    }
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || out.size() > limit) return std::nullopt;
  return out;
}

}  // namespace tavri::wire
