#pragma once
// zlib streams (RFC 1950) for compressed binme segments.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavri::wire {

// Inflated segments never grow beyond this: a few kilobytes of hostile input
// must not turn into gigabytes of memory.
inline constexpr std::size_t kMaxInflatedSize = 4 * 1024 * 1024;

// The complete zlib stream of `data` at the default level; nullopt only when
// zlib itself fails (out of memory).
std::optional<std::vector<std::uint8_t>> ZlibCompress(std::span<const std::uint8_t> data);

// The inflated bytes of one zlib stream; nullopt on any stream error (bad
// header, damaged data, bad checksum, truncated stream) or when the output
// would exceed `limit`. Bytes after the end of the stream are ignored.
std::optional<std::vector<std::uint8_t>> ZlibInflate(std::span<const std::uint8_t> data,
                                                     std::size_t limit = kMaxInflatedSize);

}  // namespace tavri::wire
