/*
 * Checks the layer that gives a binme message its meaning: a JSON header with id, type and
 * timestamp, whose other members are kept as extras, and a free body. Input bytes are built from
 * JSON text and parsed by CreateMessage; Request, Response and Event then wrap the Message to read
 * the action, the error code or the name. The way back goes through Binme() and Build(), and it
 * has to keep the extras and their order. A header that lacks a valid required member leaves a
 * message with a body but no header, so callers have to test Header() before using it.
 */
#include "wire/dcpv4_message.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tavri::wire::dcpv4 {
namespace {

using binme::Buffer;

// The bytes of a binme message with this header JSON text and body.
Buffer wire(const std::string& header_json, binme::Content body = Json::object()) {
  // Text that does not parse is reported here, and the message is then built with a null header so
  // that the function can still return bytes. The text is parsed and written again, so spacing is
  // lost but member order stays.
  std::optional<Json> header = ParseJson(header_json);
  EXPECT_TRUE(header) << header_json;
  return binme::Message()
      .SetHeader(header.value_or(Json()))
      .SetBody(std::move(body))
      .Build()
      .Value();
}

TEST(Dcpv4Message, NewRequestEncodes) {
  Request req = Request::New("adopt");
  req.SetPayload(Json::object());
  // The pattern is a random UUID: the third group starts with 4 for the version, and the fourth
  // with 8, 9, a or b for the variant.
  EXPECT_TRUE(std::regex_match(
      req.ID(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << req.ID();
  EXPECT_NE(Request::New("adopt").ID(), req.ID());
  EXPECT_EQ(req.Action(), "adopt");
  EXPECT_GT(req.Message().Header()->Timestamp(), 1600000000);

  binme::Message bin = req.Message().Binme();
  // The reference points into bin, which therefore has to stay alive as a named variable while the
  // header is examined.
  const Json& header = std::get<Json>(bin.Header().Content());
  std::vector<std::string> keys;
  for (auto it = header.begin(); it != header.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "timestamp", "action"}));
  EXPECT_EQ(header["type"], "request");
  EXPECT_FALSE(bin.Header().Header().compression);

  Result<Buffer> bytes = bin.Build();
  ASSERT_TRUE(bytes);
  // Bytes 4 to 7 hold the content length with the highest byte first, and 8 is added for the
  // segment header itself. With 0, 0, 0, 90 the header segment takes 98 bytes and the body segment
  // starts at offset 98.
  const std::size_t header_len =
      8 + ((*bytes)[4] << 24 | (*bytes)[5] << 16 | (*bytes)[6] << 8 | (*bytes)[7]);
  EXPECT_EQ(Buffer(bytes->begin() + header_len, bytes->end()),
            (Buffer{2, 1, 0, 0, 0, 0, 0, 2, '{', '}'}));
  const std::string header_text(bytes->begin() + 8, bytes->begin() + header_len);
  // The doubled braces are literal ones for fmt::format. The timestamp is taken from the message
  // and not from the clock, so the comparison cannot fail when a second passes.
  EXPECT_EQ(header_text,
            fmt::format(R"({{"id":"{}","type":"request","timestamp":{},"action":"adopt"}})",
                        req.ID(), req.Message().Header()->Timestamp()));
}

TEST(Dcpv4Message, NewAppliesOptions) {
  // The options are functions applied to the new message: one adds an extra that Event later reads
  // as its name, the other sets the body.
  Message msg =
      Message::New(std::string(kTypeEvent), {[](Message& m) { m.Header()->Add("name", "X"); },
                                             [](Message& m) { m.SetBody(std::string("b")); }});
  EXPECT_EQ(msg.Header()->Type(), "event");
  EXPECT_EQ(Event(msg).Name(), "X");
  EXPECT_EQ(msg.Body(), binme::Content(std::string("b")));
  EXPECT_TRUE(msg.Header()->ExtraMap().is_object());
}

TEST(Dcpv4Message, DecodesHeader) {
  std::optional<Message> msg = CreateMessage(wire(
      R"({"id":"a1","type":"response","timestamp":1700000000.9,"errorCode":0,"error":"ignored","z":{"k":[1,"x"]},"b":null})",
      Json::array({Json{{"n", 1}}})));
  ASSERT_TRUE(msg && msg->Header());
  const Header& h = *msg->Header();
  EXPECT_EQ(h.ID(), "a1");
  EXPECT_EQ(h.Type(), "response");
  EXPECT_EQ(h.Timestamp(), 1700000000) << "the integer part of a fractional timestamp";
  // The extras keep the order of the wire, with "z" before "b", and a member whose value is null
  // is kept too. The three fixed members are left out.
  EXPECT_EQ(h.ExtraMap().dump(), R"({"errorCode":0,"error":"ignored","z":{"k":[1,"x"]},"b":null})");
  EXPECT_EQ(msg->Body(), binme::Content(Json::array({Json{{"n", 1}}})));

  Response resp(*msg);
  EXPECT_TRUE(resp.Success()) << "errorCode 0 wins over an error text";
  EXPECT_EQ(resp.ErrorMessage(), "ignored");
  EXPECT_EQ(resp.ID(), "a1");
}

TEST(Dcpv4Message, ExtraKeysSurviveAReEncoding) {
  const std::string header =
      R"({"id":"a1","type":"event","timestamp":5,"name":"DEVICE_UPDATED","n":1.5,"deep":{"b":[true,{}],"a":"é"}})";
  std::optional<Message> msg = CreateMessage(wire(header));
  ASSERT_TRUE(msg && msg->Header());
  Result<Buffer> again = msg->Binme().Build();
  ASSERT_TRUE(again);
  // Equality byte for byte holds because the input already starts with id, type and timestamp, the
  // order in which they are written. The extras follow in their own order, down to "b" before "a"
  // inside the nested object.
  EXPECT_EQ(*again, wire(header));
}

TEST(Dcpv4Message, MembersMatchWithoutRegardToCase) {
  std::optional<Message> msg = CreateMessage(
      wire(R"({"ID":"a1","Type":"request","TimeStamp":7,"Action":"reboot","id2":"x"})"));
  ASSERT_TRUE(msg && msg->Header());
  EXPECT_EQ(msg->Header()->ID(), "a1");
  EXPECT_EQ(msg->Header()->Timestamp(), 7);
  EXPECT_EQ(Request(*msg).Action(), "reboot");
  // The three fixed members were recognised in spite of their spelling, so they do not turn up
  // here. "Action" keeps its spelling as an extra although Action() finds it, and "id2" is not
  // mistaken for "id".
  EXPECT_EQ(msg->Header()->ExtraMap().dump(), R"({"Action":"reboot","id2":"x"})");

  // The differently spelled member comes first, so a lookup that took the first match without
  // regard to case would return "folded".
  msg = CreateMessage(wire(R"({"ID":"folded","id":"exact","type":"request","timestamp":7})"));
  ASSERT_TRUE(msg && msg->Header());
  EXPECT_EQ(msg->Header()->ID(), "exact") << "an exact match is preferred";
}

TEST(Dcpv4Message, InvalidHeaderMeansNoHeader) {
  // Each entry breaks one rule of the header. 18446744073709551615 is 2^64 - 1: it fits an
  // unsigned 64-bit integer but not a signed one, where a plain cast would turn it into -1.
  const std::pair<const char*, binme::Content> cases[] = {
      {"text header", std::string(R"({"id":"a","type":"event","timestamp":1})")},
      {"list header", Json::array({Json{{"id", "a"}, {"type", "event"}, {"timestamp", 1}}})},
      {"missing id", Json{{"type", "event"}, {"timestamp", 1}}},
      {"numeric id", Json{{"id", 1}, {"type", "event"}, {"timestamp", 1}}},
      {"missing type", Json{{"id", "a"}, {"timestamp", 1}}},
      {"missing timestamp", Json{{"id", "a"}, {"type", "event"}}},
      {"text timestamp", Json{{"id", "a"}, {"type", "event"}, {"timestamp", "1"}}},
      {"timestamp beyond 64 bits", Json{{"id", "a"}, {"type", "event"}, {"timestamp", 1e300}}},
      {"unsigned timestamp beyond int64",
       Json{{"id", "a"}, {"type", "event"}, {"timestamp", 18446744073709551615ULL}}},
  };
  for (const auto& [name, header] : cases) {
    SCOPED_TRACE(name);
    std::optional<Message> msg =
        CreateMessage(binme::Message().SetHeader(header).SetBody(std::string("b")).Build().Value());
    ASSERT_TRUE(msg) << "still a message";
    EXPECT_FALSE(msg->Header());
    EXPECT_EQ(msg->Body(), binme::Content(std::string("b")));
  }
  // This is the other kind of failure: when the bytes are not even a binme message there is no
  // Message at all, instead of one without a header.
  EXPECT_FALSE(CreateMessage(Buffer{1, 2, 3})) << "no binme message, no message";
}

TEST(Dcpv4Message, ResponseCodesAndErrors) {
  struct Case {
    const char* header;
    std::string code;
    bool success;
    std::string error;
  };
  // Fractions are cut towards zero, so 2.7 gives 2 and -1.5 gives -1. A list of errors is joined
  // with blanks inside brackets. A missing code or one of the wrong type is an error of its own
  // and never counts as success, not even for the text "0".
  const Case cases[] = {
      {R"({"errorCode":0})", "0", true, ""},
      {R"({"errorCode":2.7,"error":"busy"})", "2", false, "busy"},
      {R"({"errorCode":-1.5,"error":["a","b c"]})", "-1", false, "[a b c]"},
      {R"({"ErrorCode":3,"error":[]})", "3", false, "[]"},
      {R"({"errorCode":"0"})", "error: response: errorCode of type string is no integer", false,
       ""},
      {R"({"error":"lost"})", "error: response: no errorCode", false, "lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Json header = *ParseJson(c.header);
    // The fixed members are added here so that the table shows only what a response is judged by.
    header["id"] = "r1";
    header["type"] = "response";
    header["timestamp"] = 1;
    std::optional<Message> msg = CreateMessage(binme::Message().SetHeader(header).Build().Value());
    ASSERT_TRUE(msg && msg->Header());
    Response resp(*msg);
    Result<std::int64_t> code = resp.ReturnCode();
    // Puts a code or an error text into one string, so that a single column of the table covers
    // both outcomes.
    EXPECT_EQ(code ? std::to_string(*code) : "error: " + code.Err().Text(), c.code);
    EXPECT_EQ(resp.Success(), c.success);
    EXPECT_EQ(resp.ErrorMessage(), c.error);
  }
}

TEST(Dcpv4Message, BuildsResponsesAndEvents) {
  Response resp = Response::New("req-1");
  resp.SetHeader("error", "failed");
  resp.SetHeader("ERRORCODE", 4);
  // Replaces the value set one line earlier, since names match without regard to case. The newer
  // spelling and value remain, and the dump below shows a single errorCode of 5.
  resp.SetHeader("errorCode", 5);
  // A fixed member set by name changes the field itself and adds no extra, so the id goes from
  // "req-1" to "req-2".
  resp.SetHeader("id", "req-2");
  resp.SetResult(Json{{"ok", false}});
  std::optional<Message> msg = CreateMessage(resp.Message().Binme().Build().Value());
  ASSERT_TRUE(msg && msg->Header());
  Response back(*msg);
  EXPECT_EQ(back.ID(), "req-2");
  EXPECT_EQ(msg->Header()->Type(), "response");
  EXPECT_EQ(back.ReturnCode().Value(), 5);
  EXPECT_EQ(back.ErrorMessage(), "failed");
  EXPECT_EQ(back.Result(), binme::Content(Json{{"ok", false}}));
  EXPECT_EQ(msg->Header()->ExtraMap().dump(), R"({"error":"failed","errorCode":5})");

  // An event may carry its name under "event" or "name". The key is chosen here, "name" is the
  // default, and Name() finds it under either.
  Event ui = Event::New("DEVICE_CREATED", Event::NameKey::kEvent);
  EXPECT_EQ(ui.Name(), "DEVICE_CREATED");
  EXPECT_NE(ui.Message().Header()->Extra("event"), nullptr);
  EXPECT_EQ(ui.Message().Header()->Extra("name"), nullptr);
  EXPECT_EQ(Event::New("x").Message().Header()->Extra("name")->get<std::string>(), "x");
}

TEST(Dcpv4Message, IntegerPart) {
  // The fraction is dropped towards zero, so -3.99 gives -3 and not -4. The int64 range ends near
  // 9.223e18 on both sides, which puts 9.3e18 outside and -9.2e18 just inside. Numeric text,
  // booleans and null are not converted.
  const std::pair<Json, std::optional<std::int64_t>> cases[] = {
      {Json(3), 3},
      {Json(-3), -3},
      {Json(3.99), 3},
      {Json(-3.99), -3},
      {Json(9.3e18), std::nullopt},
      {Json(-9.2e18), -9200000000000000000},
      {Json("3"), std::nullopt},
      {Json(true), std::nullopt},
      {Json(), std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(IntegerPart(value), want) << value.dump();
}

}  // namespace
}  // namespace tavri::wire::dcpv4
