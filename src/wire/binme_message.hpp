#pragma once
// binme: the framing of every binary channel. A message is a header segment
// and a body segment, each an 8-byte segment header followed by its content.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "toolkit/error.hpp"
#include "wire/json_limits.hpp"

namespace tavri::wire::binme {

using Buffer = std::vector<std::uint8_t>;

// What a segment carries: a JSON value (decoded segments hold an object, a
// list of objects or null), a UTF-8 text or raw bytes. A default Content is
// JSON null, "no value".
using Content = std::variant<Json, std::string, Buffer>;

inline constexpr std::uint8_t kTypeHeader = 1;
inline constexpr std::uint8_t kTypeBody = 2;
inline constexpr std::uint8_t kFormatJSON = 1;
inline constexpr std::uint8_t kFormatText = 2;
inline constexpr std::uint8_t kFormatBytes = 3;
inline constexpr std::size_t kSegmentHeaderSize = 8;

struct SegmentHeader {
  std::uint8_t type = 0;
  std::uint8_t format = 0;
  bool compression = false;
  std::uint8_t reserved = 0;
  std::uint32_t length = 0;

  std::array<std::uint8_t, kSegmentHeaderSize> Bytes() const;
  bool operator==(const SegmentHeader&) const = default;
};

class Segment {
 public:
  Segment() = default;
  Segment(std::uint8_t type, binme::Content content, bool compression);

  // The header as read; for a segment built in memory, type, format and
  // compression flag (the length is known only once encoded).
  const SegmentHeader& Header() const { return header_; }
  const binme::Content& Content() const { return content_; }

  // The encoded segment. Bytes that are not UTF-8, in a text or in a JSON
  // string, are written as U+FFFD. Fails only when compression fails or the
  // content is larger than the 32-bit length field.
  Result<Buffer> Bytes() const;

  // The member `key` when the content is a JSON object, else nullptr.
  const Json* Get(std::string_view key) const;

 private:
  friend std::optional<Segment> CreateSegment(std::span<const std::uint8_t> data);

  SegmentHeader header_;
  binme::Content content_;
};

class Message {
 public:
  Message();

  Message& SetHeader(binme::Content content, bool compress = false);
  Message& SetBody(binme::Content content, bool compress = false);

  const Segment& Header() const { return header_; }
  const Segment& Body() const { return body_; }

  // The header segment followed by the body segment.
  Result<Buffer> Build() const;

 private:
  friend std::optional<Message> CreateMessage(std::span<const std::uint8_t> data);

  Segment header_;
  Segment body_;
};

// Decodes one segment from the front of `data`; bytes after it are ignored.
// nullopt for anything malformed: short input, a damaged or oversized zlib
// stream, text that is not UTF-8.
std::optional<Segment> CreateSegment(std::span<const std::uint8_t> data);

// Decodes a message; bytes after the second segment are ignored. A message
// whose first segment is a body segment is put right. nullopt ("no message")
// for any malformed input; never throws.
std::optional<Message> CreateMessage(std::span<const std::uint8_t> data);

// True when `text` is well-formed UTF-8.
bool ValidUtf8(std::string_view text);

}  // namespace tavri::wire::binme
