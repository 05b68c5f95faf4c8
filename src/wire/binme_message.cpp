/*
 * Turns header and body segments into one byte string and back. On the way out, Message::Build has
 * each Segment encode its content, optionally compress it and prefix the 8-byte header. On the way
 * in, CreateMessage uses the two length fields to find where the segments end, and CreateSegment
 * inflates and decodes each slice. The header stored in a Segment describes it, but Bytes works
 * out format and length afresh from the content.
 */
#include "wire/binme_message.hpp"

#include <limits>

#include "toolkit/json.hpp"
#include "wire/zlib_stream.hpp"

namespace tavri::wire::binme {
namespace {

// Reads the most significant byte first, so 00 00 01 02 gives 258. Each byte is widened before the
// shift, since shifting a promoted int by 24 could reach its sign bit. The caller must make sure
// four bytes are there.
std::uint32_t readU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// The view borrows the bytes, so it must not outlive the buffer behind the span.
std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A JSON segment holds an object or a list of objects; null stands for an
// absent object. Anything else reads as an empty list.
Json decodeJson(std::span<const std::uint8_t> bytes) {
  // A payload that does not parse falls through to the empty list, so bad JSON does not make
  // CreateSegment fail the way bad text does.
  std::optional<Json> doc = ParseJson(asText(bytes));
  if (doc) {
    if (doc->is_object() || doc->is_null()) return std::move(*doc);
    if (doc->is_array()) {
      bool objects = true;
      for (const Json& item : *doc) objects = objects && (item.is_object() || item.is_null());
      if (objects) return std::move(*doc);
    }
  }
  return Json::array();
}

// The format travels with the bytes so that Segment::Bytes writes a header matching what was
// really encoded.
struct Encoded {
  std::uint8_t format;
  Buffer bytes;
};

Result<Encoded> encodeContent(const Content& content) {
  if (const Buffer* raw = std::get_if<Buffer>(&content)) return Encoded{kFormatBytes, *raw};
  if (const std::string* text = std::get_if<std::string>(&content)) {
    // One stray byte from a peer must not cost the whole message.
    if (!ValidUtf8(*text)) {
      const std::string replaced = toolkit::json::ReplaceInvalidUtf8(*text);
      return Encoded{kFormatText, Buffer(replaced.begin(), replaced.end())};
    }
    return Encoded{kFormatText, Buffer(text->begin(), text->end())};
  }
  try {
    const std::string dumped = toolkit::json::Dump(std::get<Json>(content));
    return Encoded{kFormatJSON, Buffer(dumped.begin(), dumped.end())};
  } catch (const std::exception& e) {
    return Errorf("encode JSON: {}", e.what());
  }
}

}  // namespace

bool ValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong forms, and 80 to BF because
    // they are continuation bytes. The narrowed second-byte range does the rest: ED A0 80 would be
    // the surrogate U+D800, and fails because A0 is above 9F.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
      return false;
    }
    // Must come before the reads below: a sequence cut off at the end of the text is invalid. The
    // subtraction cannot wrap, as i is below n here.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// Writes the length most significant byte first, the order readU32 expects: 258 becomes 00 00 01
// 02.
std::array<std::uint8_t, kSegmentHeaderSize> SegmentHeader::Bytes() const {
  return {type,
          format,
          static_cast<std::uint8_t>(compression ? 1 : 0),
          reserved,
          static_cast<std::uint8_t>(length >> 24),
          static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length)};
}

Segment::Segment(std::uint8_t type, binme::Content content, bool compression)
    : content_(std::move(content)) {
  header_.type = type;
  header_.compression = compression;
  // Lets Header() report the format before anything is encoded; length stays 0 until Bytes fills
  // it in on a copy.
  header_.format = std::holds_alternative<Buffer>(content_)        ? kFormatBytes
                   : std::holds_alternative<std::string>(content_) ? kFormatText
                                                                   : kFormatJSON;
}

Result<Buffer> Segment::Bytes() const {
  Result<Encoded> encoded = encodeContent(content_);
  if (!encoded) return encoded.Err();
  Buffer payload = std::move(encoded->bytes);
  if (header_.compression) {
    std::optional<Buffer> compressed = ZlibCompress(payload);
    if (!compressed) return Error::New("encode segment: zlib compression failed");
    payload = std::move(*compressed);
  }
  // Checked after compression, because the length field counts the bytes that follow the header on
  // the wire, not the original content.
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    return Errorf("encode segment: content of {} bytes exceeds the length field", payload.size());
  }
  // Works on a copy, as the method is const. Type, compression flag and reserved byte carry over,
  // while the format follows the content: a segment read with format 7 holds raw bytes and is
  // written back as kFormatBytes.
  SegmentHeader header = header_;
  header.format = encoded->format;
  header.length = static_cast<std::uint32_t>(payload.size());
  const auto head = header.Bytes();
  Buffer out;
  out.reserve(head.size() + payload.size());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

const Json* Segment::Get(std::string_view key) const {
  const Json* json = std::get_if<Json>(&content_);
  return json ? FindMember(*json, key) : nullptr;
}

std::optional<Segment> CreateSegment(std::span<const std::uint8_t> data) {
  if (data.size() < kSegmentHeaderSize) return std::nullopt;
  Segment seg;
  seg.header_.type = data[0];
  seg.header_.format = data[1];
  // Only the value 1 means compressed; any other byte here reads as uncompressed.
  seg.header_.compression = data[2] == 1;
  seg.header_.reserved = data[3];
  seg.header_.length = readU32(&data[4]);
  // The size check at the top keeps this subtraction from wrapping. Comparing the remainder with
  // length also avoids a sum that could overflow a 32-bit size_t.
  if (data.size() - kSegmentHeaderSize < seg.header_.length) return std::nullopt;
  std::span<const std::uint8_t> payload = data.subspan(kSegmentHeaderSize, seg.header_.length);
  // Declared outside the branch because payload is pointed into it and is still read in the switch
  // below.
  std::optional<Buffer> inflated;
  if (seg.header_.compression) {
    inflated = ZlibInflate(payload);
    if (!inflated) return std::nullopt;
    payload = *inflated;
  }
  switch (seg.header_.format) {
    case kFormatJSON:
      seg.content_ = decodeJson(payload);
      break;
    case kFormatText:
      if (!ValidUtf8(asText(payload))) return std::nullopt;
      seg.content_ = std::string(asText(payload));
      break;
    // Unknown formats are kept as raw bytes rather than refused.
    default:
      seg.content_ = Buffer(payload.begin(), payload.end());
      break;
  }
  return seg;
}

std::optional<Message> CreateMessage(std::span<const std::uint8_t> data) {
  // 64-bit offsets: two 32-bit lengths plus headers cannot wrap.
  const std::uint64_t size = data.size();
  if (size < kSegmentHeaderSize) return std::nullopt;
  // With lengths 5 and 3, the first segment ends at 13, the second header fills 13 to 20 and the
  // message ends at 24. The check that follows must precede the second length read, which touches
  // bytes 17 to 20.
  const std::uint64_t first_end = kSegmentHeaderSize + std::uint64_t{readU32(&data[4])};
  if (first_end + kSegmentHeaderSize > size) return std::nullopt;
  const std::uint64_t second_end =
      first_end + kSegmentHeaderSize +
      std::uint64_t{readU32(&data[static_cast<std::size_t>(first_end) + 4])};
  if (second_end > size) return std::nullopt;
  try {
    std::optional<Segment> first = CreateSegment(data.first(static_cast<std::size_t>(first_end)));
    if (!first) return std::nullopt;
    std::optional<Segment> second = CreateSegment(data.subspan(
        static_cast<std::size_t>(first_end), static_cast<std::size_t>(second_end - first_end)));
    if (!second) return std::nullopt;
    Message msg;
    // Only the first segment's type decides the order; unless it is kTypeBody, the segments are
    // taken as header, then body.
    if (first->Header().type == kTypeBody) {
      msg.header_ = std::move(*second);
      msg.body_ = std::move(*first);
    } else {
      msg.header_ = std::move(*first);
      msg.body_ = std::move(*second);
    }
    return msg;
  } catch (const std::exception&) {
    // Allocation failure on a huge segment: still just "no message".
    return std::nullopt;
  }
}

Message::Message() : header_(kTypeHeader, Json(), false), body_(kTypeBody, Json(), false) {}

Message& Message::SetHeader(binme::Content content, bool compress) {
  header_ = Segment(kTypeHeader, std::move(content), compress);
  return *this;
}

Message& Message::SetBody(binme::Content content, bool compress) {
  body_ = Segment(kTypeBody, std::move(content), compress);
  return *this;
}

// Encodes the header before the body, and a failure in either yields an error saying which one,
// with no partial output.
Result<Buffer> Message::Build() const {
  Result<Buffer> head = header_.Bytes();
  if (!head) return Errorf("encode header segment: {}", head.Err());
  Result<Buffer> body = body_.Bytes();
  if (!body) return Errorf("encode body segment: {}", body.Err());
  Buffer out = std::move(*head);
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

}  // namespace tavri::wire::binme
