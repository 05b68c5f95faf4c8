/*
 * Checks how binme messages are written and read: two segments, each an 8-byte header followed by
 * its content. Small helpers lay out the expected bytes by hand, so the encoder is compared with a
 * separate description of the format and the decoder can be fed headers the encoder would not
 * write. Writing is lenient and replaces bytes that are not UTF-8. Reading is stricter: broken
 * framing, compression or text yields no message, while unusable JSON only turns into an empty
 * list. A round trip at the end ties both directions together.
 */
#include "wire/binme_message.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "toolkit/quote.hpp"
#include "wire/zlib_stream.hpp"

namespace tavri::wire::binme {
namespace {

Buffer bytesOf(std::string_view text) {
  return Buffer(text.begin(), text.end());
}

// One raw segment: the 8-byte header as given, then `content`.
Buffer segment(std::uint8_t type, std::uint8_t format, std::uint8_t compression,
               const Buffer& content, std::uint8_t reserved = 0) {
  // The length is stored with its most significant byte first: 70000 is 0x00011170 and becomes 0,
  // 1, 0x11, 0x70. It counts the content as stored, so for compressed content it is the compressed
  // size.
  const auto n = static_cast<std::uint32_t>(content.size());
  Buffer out = {type,
                format,
                compression,
                reserved,
                static_cast<std::uint8_t>(n >> 24),
                static_cast<std::uint8_t>(n >> 16),
                static_cast<std::uint8_t>(n >> 8),
                static_cast<std::uint8_t>(n)};
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The first argument is taken by value and extended, which leaves shared constants such as kHeader
// unchanged.
Buffer concat(Buffer a, const Buffer& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Expected bytes come from ZlibCompress itself, so comparisons with them prove the framing and not
// a particular compressor output.
Buffer compressed(const Buffer& plain) {
  return *ZlibCompress(plain);
}

// {"a":{"a":...{}...}} with `depth` objects.
std::string deepObject(std::size_t depth) {
  // For depth 3 the loop adds the opening part twice, then come "{}" and two closing braces:
  // {"a":{"a":{}}}. The depth has to be at least 1, since depth - 1 would wrap around for 0.
  std::string text;
  for (std::size_t i = 1; i < depth; ++i) text += R"({"a":)";
  return text + "{}" + std::string(depth - 1, '}');
}

// The JSON text is 10 bytes long, so this segment takes 18 bytes; with the 13 of kBody the usual
// message is 31 bytes.
const Buffer kHeader = segment(kTypeHeader, kFormatJSON, 0, bytesOf(R"({"id":"x"})"));
const Buffer kBody = segment(kTypeBody, kFormatText, 0, bytesOf("hello"));

TEST(BinmeMessage, EncodesEachContentKind) {
  struct Case {
    const char* name;
    Content content;
    bool compress;
    Buffer want;
  };
  // The first case puts "b" before "a" to show that members are written in insertion order and not
  // sorted. "grüß" has four letters but six bytes, and the length has to count bytes. A Content
  // without a value is written as JSON null, not as an empty segment.
  const Case cases[] = {
      {"object as compact JSON", Json{{"b", 1}, {"a", {true, nullptr}}}, false,
       segment(kTypeBody, kFormatJSON, 0, bytesOf(R"({"b":1,"a":[true,null]})"))},
      {"list of objects", Json::array({Json::object()}), false,
       segment(kTypeBody, kFormatJSON, 0, bytesOf("[{}]"))},
      {"no value is null", Content(), false, segment(kTypeBody, kFormatJSON, 0, bytesOf("null"))},
      {"text", std::string("grüß"), false, segment(kTypeBody, kFormatText, 0, bytesOf("grüß"))},
      {"empty text", std::string(), false, segment(kTypeBody, kFormatText, 0, {})},
      {"raw bytes", Buffer{0, 0xFF, 7}, false, segment(kTypeBody, kFormatBytes, 0, {0, 0xFF, 7})},
      {"compressed text", std::string("hello"), true,
       segment(kTypeBody, kFormatText, 1, compressed(bytesOf("hello")))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Buffer> bytes = Segment(kTypeBody, c.content, c.compress).Bytes();
    ASSERT_TRUE(bytes) << bytes.Err().Text();
    EXPECT_EQ(*bytes, c.want);
  }
}

TEST(BinmeMessage, BuildPutsHeaderThenBody) {
  // The body is set first on purpose: the order on the wire does not follow the order of the
  // calls.
  Result<Buffer> bytes =
      Message().SetBody(std::string("hello")).SetHeader(Json{{"id", "x"}}).Build();
  ASSERT_TRUE(bytes) << bytes.Err().Text();
  EXPECT_EQ(*bytes, concat(kHeader, kBody));
  // Parts that were never set are still written, each as a 12-byte segment holding null, because a
  // reader needs both segments.
  EXPECT_EQ(Message().Build().Value(), concat(segment(kTypeHeader, kFormatJSON, 0, bytesOf("null")),
                                              segment(kTypeBody, kFormatJSON, 0, bytesOf("null"))));
}

TEST(BinmeMessage, BytesThatAreNotUtf8AreWrittenAsReplacement) {
  // One stray byte (a Latin-1 host name, say) must not cost the whole message.
  const struct {
    const char* name;
    Content content;
    Buffer want;
  } cases[] = {
      {"text", std::string("bad \xFF text"),
       segment(kTypeBody, kFormatText, 0, bytesOf("bad \xEF\xBF\xBD text"))},
      {"truncated sequence at the end of a text", std::string("caf\xC3"),
       segment(kTypeBody, kFormatText, 0, bytesOf("caf\xEF\xBF\xBD"))},
      {"JSON string", Json{{"k", "bad \xC3"}},
       segment(kTypeBody, kFormatJSON, 0, bytesOf("{\"k\":\"bad \xEF\xBF\xBD\"}"))},
      {"JSON list of devices", Json::array({{{"hostname", "caf\xE9"}}, {{"hostname", "ok"}}}),
       segment(kTypeBody, kFormatJSON, 0,
               bytesOf("[{\"hostname\":\"caf\xEF\xBF\xBD\"},{\"hostname\":\"ok\"}]"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Buffer> bytes = Segment(kTypeBody, c.content, false).Bytes();
    ASSERT_TRUE(bytes) << bytes.Err().Text();
    EXPECT_EQ(*bytes, c.want);
    Result<Buffer> built = Message().SetBody(c.content).Build();
    ASSERT_TRUE(built) << built.Err().Text();
    // The reader refuses text that is not UTF-8, so without the replacement the writer could
    // produce messages that its own reader drops.
    ASSERT_TRUE(CreateMessage(*built)) << "what was written reads back";
  }
}

TEST(BinmeMessage, DecodesHeaderAndBody) {
  std::optional<Message> msg = CreateMessage(concat(kHeader, kBody));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Header().Content(), Content(Json{{"id", "x"}}));
  EXPECT_EQ(msg->Body().Content(), Content(std::string("hello")));
  // The fields are type, format, compression, reserved byte and content length; 10 is the size of
  // {"id":"x"}.
  EXPECT_EQ(msg->Header().Header(), (SegmentHeader{kTypeHeader, kFormatJSON, false, 0, 10}));
  ASSERT_NE(msg->Header().Get("ID"), nullptr) << "members are matched without regard to case";
  EXPECT_EQ(*msg->Header().Get("id"), "x");
  EXPECT_EQ(msg->Header().Get("type"), nullptr);
  // Looking up a member in a text body gives null instead of failing.
  EXPECT_EQ(msg->Body().Get("id"), nullptr);
}

TEST(BinmeMessage, BodyFirstOnTheWireIsPutRight) {
  // The type byte of each segment decides which part it is, not its position.
  std::optional<Message> msg = CreateMessage(concat(kBody, kHeader));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Header().Content(), Content(Json{{"id", "x"}}));
  EXPECT_EQ(msg->Body().Content(), Content(std::string("hello")));
}

TEST(BinmeMessage, SegmentFieldsAsRead) {
  // The header segment carries an unknown format, a compression byte of 2 and a reserved byte of
  // 0x5A. Taking 2 for compressed would send {1, 2} to the inflater, and data that does not
  // inflate costs the whole message.
  Buffer raw = concat(segment(kTypeHeader, 7, 2, {1, 2}, 0x5A), segment(kTypeBody, 3, 0, {9}));
  raw.push_back(0xEE);  // trailing bytes are ignored
  std::optional<Message> msg = CreateMessage(raw);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Header().Header(), (SegmentHeader{kTypeHeader, 7, false, 0x5A, 2}))
      << "only a compression byte of exactly 1 means compressed";
  EXPECT_EQ(msg->Header().Content(), Content(Buffer{1, 2})) << "unknown formats keep raw bytes";
  EXPECT_EQ(msg->Body().Content(), Content(Buffer{9}));
}

TEST(BinmeMessage, JsonSegmentFallbacks) {
  struct Case {
    const char* name;
    std::string text;
    Json want;
  };
  // Objects, lists made up of objects, and null are kept as they are; other values and text that
  // does not parse become an empty list. The 100000 brackets show that the nesting limit takes
  // hold before deep input can exhaust the stack.
  const Case cases[] = {
      {"object", R"({"b":1.5,"a":"x"})", Json{{"b", 1.5}, {"a", "x"}}},
      {"list of one object", R"([{"a":1}])", Json::array({Json{{"a", 1}}})},
      {"null", "null", Json()},
      {"number", "5", Json::array()},
      {"text", R"("x")", Json::array()},
      {"list of numbers", "[1,2]", Json::array()},
      {"list mixing objects and numbers", R"([{},1])", Json::array()},
      {"not JSON", "{nope", Json::array()},
      {"trailing garbage", "{} x", Json::array()},
      {"empty", "", Json::array()},
      {"invalid UTF-8 in a string", "{\"a\":\"\xFF\"}", Json::array()},
      {"nested too deep", std::string(100000, '[') + std::string(100000, ']'), Json::array()},
      {"object nested too deep", deepObject(kMaxJsonDepth + 1), Json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The doubtful JSON sits in the first segment with a sound body behind it, so the fallback
    // must also leave the reading of the second segment intact.
    std::optional<Message> msg =
        CreateMessage(concat(segment(kTypeHeader, kFormatJSON, 0, bytesOf(c.text)), kBody));
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->Header().Content(), Content(c.want));
  }
}

TEST(BinmeMessage, JsonNestedWithinTheLimitDecodes) {
  // Exactly kMaxJsonDepth levels are allowed, one fewer than in the failing case above. The check
  // for an object matters because the fallback value would be a list.
  std::optional<Message> msg = CreateMessage(
      concat(segment(kTypeHeader, kFormatJSON, 0, bytesOf(deepObject(kMaxJsonDepth))), kBody));
  ASSERT_TRUE(msg);
  EXPECT_TRUE(std::get<Json>(msg->Header().Content()).is_object());
}

TEST(BinmeMessage, CompressedSegmentsInflate) {
  const Buffer body = segment(kTypeBody, kFormatJSON, 1, compressed(bytesOf(R"([{"n":1}])")));
  std::optional<Message> msg = CreateMessage(concat(kHeader, body));
  ASSERT_TRUE(msg);
  // The flag still says how the segment came over the wire, although the content is already
  // inflated.
  EXPECT_TRUE(msg->Body().Header().compression);
  EXPECT_EQ(msg->Body().Content(), Content(Json::array({Json{{"n", 1}}})));

  // Bytes after the end of the zlib stream are not part of the content.
  Buffer padded = compressed(bytesOf("hi"));
  // The extra byte is counted in the segment length, since the segment is built from the padded
  // buffer; the inflater has to stop at the end of the stream and ignore it.
  padded.push_back(0);
  msg = CreateMessage(concat(kHeader, segment(kTypeBody, kFormatText, 1, padded)));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Body().Content(), Content(std::string("hi")));
}

TEST(BinmeMessage, InflateStopsAtTheLimit) {
  // The limit applies to the inflated size and includes its own value. Repeated bytes compress
  // very well, so a small segment could otherwise claim a great deal of memory.
  const Buffer at_limit = compressed(Buffer(kMaxInflatedSize, 'a'));
  const Buffer beyond = compressed(Buffer(kMaxInflatedSize + 1, 'a'));
  std::optional<Message> msg =
      CreateMessage(concat(kHeader, segment(kTypeBody, kFormatBytes, 1, at_limit)));
  ASSERT_TRUE(msg);
  EXPECT_EQ(std::get<Buffer>(msg->Body().Content()).size(), kMaxInflatedSize);
  // One byte over the limit rejects the whole message; the content is not cut to fit.
  EXPECT_FALSE(CreateMessage(concat(kHeader, segment(kTypeBody, kFormatBytes, 1, beyond))));
}

TEST(BinmeMessage, MalformedInputIsNoMessage) {
  const Buffer good_zlib = compressed(bytesOf("hello, hello, hello"));
  Buffer bad_checksum = good_zlib;
  // A zlib stream ends with a four-byte checksum, so this flip leaves the data intact and only the
  // final comparison can notice it.
  bad_checksum.back() ^= 0xFF;
  Buffer damaged = good_zlib;
  // Index 4 lies behind the two-byte zlib header, so the damage hits the compressed data itself.
  damaged[4] ^= 0xFF;
  const Buffer whole = concat(kHeader, kBody);
  struct Case {
    const char* name;
    Buffer bytes;
  };
  // The lengths near the top of 32 bits test the bounds check: 0xFFFFFFF8 plus the 8 header bytes
  // is 2^32, which wraps to 0 in 32-bit arithmetic and would look as if it fitted. Cutting three
  // bytes off the zlib stream removes part of its checksum, so a stream without its full ending is
  // refused even if all data came out.
  const Case cases[] = {
      {"empty", {}},
      {"shorter than a segment header", {1, 1, 0, 0, 0, 0, 0}},
      {"only the first segment", kHeader},
      {"one byte short", Buffer(whole.begin(), whole.end() - 1)},
      {"second header cut", Buffer(whole.begin(), whole.begin() + kHeader.size() + 7)},
      {"first length beyond the input",
       {1, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 2, 0, 0, 0, 0, 0, 0}},
      {"second length beyond the input",
       concat(kHeader, {2, 2, 0, 0, 0xFF, 0xFF, 0xFF, 0xF8, 'a', 'b', 'c'})},
      {"invalid zlib header",
       concat(kHeader, segment(kTypeBody, kFormatText, 1, bytesOf("hello")))},
      {"empty zlib stream", concat(kHeader, segment(kTypeBody, kFormatText, 1, {}))},
      {"truncated zlib stream",
       concat(kHeader,
              segment(kTypeBody, kFormatText, 1, Buffer(good_zlib.begin(), good_zlib.end() - 3)))},
      {"zlib checksum mismatch", concat(kHeader, segment(kTypeBody, kFormatText, 1, bad_checksum))},
      {"damaged zlib data", concat(kHeader, segment(kTypeBody, kFormatText, 1, damaged))},
      {"compressed header segment damaged",
       concat(segment(kTypeHeader, kFormatJSON, 1, bytesOf("xx")), kBody)},
      {"invalid UTF-8 text",
       concat(kHeader, segment(kTypeBody, kFormatText, 0, {'a', 0xC0, 0x80}))},
      {"UTF-16 surrogate in text",
       concat(kHeader, segment(kTypeBody, kFormatText, 0, {0xED, 0xA0, 0x80}))},
      {"truncated UTF-8 sequence",
       concat(kHeader, segment(kTypeBody, kFormatText, 0, {0xE2, 0x82}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(CreateMessage(c.bytes));
  }
}

TEST(BinmeMessage, CreateSegmentNeedsItsWholeContent) {
  // The header promises three bytes and two follow, so there is no segment; in the next call a
  // spare byte after the promised two is left out of the content.
  EXPECT_FALSE(CreateSegment(Buffer{2, 2, 0, 0, 0, 0, 0, 3, 'a', 'b'}));
  std::optional<Segment> seg = CreateSegment(Buffer{2, 2, 0, 0, 0, 0, 0, 2, 'a', 'b', 'c'});
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->Content(), Content(std::string("ab")));
}

TEST(BinmeMessage, BuildThenCreateKeepsContents) {
  // Each pair is a header and a body. The 70000 bytes exceed 65535, so when stored uncompressed
  // their length needs more than the two low bytes.
  const std::pair<Content, Content> cases[] = {
      {Json{{"id", "7"}, {"n", 1.25}, {"list", {1, 2}}}, Json::array({Json{{"a", "b"}}})},
      {Json(), Buffer(70000, 3)},
      {Json::object(), std::string(1000, 'x')},
  };
  for (bool compress : {false, true}) {
    for (const auto& [header, body] : cases) {
      Result<Buffer> bytes = Message().SetHeader(header, compress).SetBody(body, compress).Build();
      ASSERT_TRUE(bytes) << bytes.Err().Text();
      std::optional<Message> msg = CreateMessage(*bytes);
      ASSERT_TRUE(msg);
      EXPECT_EQ(msg->Header().Content(), header);
      EXPECT_EQ(msg->Body().Content(), body);
      EXPECT_EQ(msg->Body().Header().compression, compress);
    }
  }
}

TEST(BinmeMessage, Utf8Validation) {
  // F4 8F BF BF is U+10FFFF, the last code point, and F4 90 80 80 would be the one after it. C1
  // BF, E0 80 AF and F0 80 80 AF are overlong: the last two spell "/" in three and four bytes. The
  // rest are a lone continuation byte, a cut sequence, and a lead byte followed by "(".
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xF0\x9F\x8E\xB5", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xF4\x90\x80\x80", false},
      {"\xC1\xBF", false},
      {"\xE0\x80\xAF", false},
      {"\xF0\x80\x80\xAF", false},
      {"\x80", false},
      {"\xC3", false},
      {"\xC3\x28", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(ValidUtf8(text), valid) << Quote(text);
}

}  // namespace
}  // namespace tavri::wire::binme
