/*
 * Checks the discovery wire format from both ends: byte arrays go through ParseMessage and come
 * out as entries or an error text, and entries handed to Message come out through accessors,
 * String and Pack. A datagram here is a version byte, a command byte and a two-byte payload
 * length, then entries made of a code byte, a two-byte length and the value, with lengths high
 * byte first. Entries holds one value per code, and the accessors decode from it when called, so a
 * bad value shows up at its accessor and not at parsing. Most checks are tables whose expected
 * column is plain text, which lets values and errors share one comparison.
 */
#include "wire/discovery_message.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tavri::wire::discovery {
namespace {

using Entries = Message::Entries;

// Copies the characters without a terminator. A literal converts to string_view up to its first
// zero byte, so values containing zero must be written as Buffer lists instead.
Buffer bytesOf(std::string_view text) {
  return Buffer(text.begin(), text.end());
}

// An accessor result as one comparable text: the value, or "error: <text>".
template <class T>
std::string show(const Result<T>& r) {
  // The error has to be handled before the branches below, because they all dereference the
  // result.
  if (!r) return "error: " + r.Err().Text();
  // The choice is made at compile time, so a type without a std::to_string overload, such as
  // MacAddress, never reaches the last branch.
  if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else if constexpr (std::is_same_v<T, bool>) {
    // Without its own branch a bool would go through std::to_string and print as 1 or 0.
    return *r ? "true" : "false";
  } else if constexpr (std::is_same_v<T, MacAddress> || std::is_same_v<T, IPv4Address>) {
    return r->String();
  } else {
    // Signed types keep their sign here, which is how the tables can expect "-2" and "-1".
    return std::to_string(*r);
  }
}

// Fixes the exact texts, since other expectations in these tests embed them, such as "error:
// NotExists" in the accessor table. The last check makes sure that Is tells two different error
// values apart and does not just see that both are errors.
TEST(DiscoveryMessage, ErrorValuesHaveTheirTexts) {
  const std::pair<Error, std::string> cases[] = {{ErrNotExists, "NotExists"},
                                                 {ErrParseFailed, "ParseFailed"},
                                                 {ErrLengthIsNotEnough, "LengthIsNotEnough"},
                                                 {ErrEmpty, "empty"},
                                                 {ErrSocket, "sockopts error"},
                                                 {ErrNotReady, "not ready"}};
  for (const auto& [err, text] : cases) EXPECT_EQ(err.Text(), text);
  EXPECT_FALSE(Is(ErrEmpty, ErrNotExists));
}

// Covers the failure points in the order a datagram is read: header size, declared total against
// real size, an entry's length field, then its value. The texts carry positions counted from the
// start of the datagram, header included.
TEST(DiscoveryMessage, MalformedDatagramsFailWithTheirTexts) {
  struct Case {
    const char* name;
    Buffer datagram;
    std::string error;
  };
  // The declared total is the payload length plus the 4 header bytes, so a length of 10 in a
  // 12-byte datagram reports 14 against 12. In the lone type case the code sits at offset 4 and
  // its length would need offsets 5 and 6, but the datagram has only 6 bytes. In the last case the
  // first entry fills offsets 4 to 7, the second has its code at 8 and its length at 9 and 10, and
  // its value would start at 11, where the data ends.
  const Case cases[] = {
      {"empty", {}, "invalid format, less than 4: 0"},
      {"three bytes", {1, 0, 0}, "invalid format, less than 4: 3"},
      {"payload longer than datagram",
       {1, 0, 0, 10, 1, 0, 0, 0, 0, 0, 0, 0},
       "invalid total 14 and data length 12"},
      {"payload shorter than datagram", {1, 0, 0, 0, 9}, "invalid total 4 and data length 5"},
      {"lone type and one length byte",
       {1, 0, 0, 2, 1, 0},
       "invalid format, length does not match 1, pos: 5, 6"},
      {"value runs past the end",
       {1, 0, 0, 4, 3, 0, 5, 'a'},
       "invalid format, length does not match 2, pos: 7, len: 5"},
      {"second entry runs past the end",
       {1, 0, 0, 7, 3, 0, 1, 'a', 11, 0xFF, 0xFF},
       "invalid format, length does not match 2, pos: 11, len: 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Message> msg = ParseMessage(c.datagram);
    // An assertion and not an expectation, because Err() on the next line is meant for a failed
    // result. It ends the test at the first datagram that parses.
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.Err().Text(), c.error);
  }
}

// The request is the header alone, with no entries. Parsing must keep the sender's address and the
// original bytes next to the decoded fields, and packing a message without entries must give a
// zero length field.
TEST(DiscoveryMessage, RequestBytesDecodeAsRequest) {
  Result<Message> msg = ParseMessage(kDiscoveryRequest, {{10, 0, 0, 7}, 10001});
  ASSERT_TRUE(msg) << msg.Err().Text();
  EXPECT_TRUE(msg->Data().empty());
  EXPECT_TRUE(msg->IsDiscoveryRequest());
  EXPECT_FALSE(msg->IsDiscoveryResponse());
  EXPECT_FALSE(msg->IsBeacon());
  EXPECT_EQ(msg->Addr().String(), "10.0.0.7:10001");
  EXPECT_EQ(msg->RawData(), Buffer(kDiscoveryRequest.begin(), kDiscoveryRequest.end()));

  Result<Buffer> packed = Message(kVersionV1, kCmdDiscovery).Pack();
  ASSERT_TRUE(packed);
  EXPECT_EQ(*packed, Buffer({1, 0, 0, 0}));
}

// A request is version 1, command 0, without entries. A response needs at least one entry, version
// 1 or 2, and command 0 or 6. Command 6 makes a beacon with or without entries, so {2, 6, true} is
// both response and beacon, while {1, 6, false} is a beacon only. Version 3 and command 5 match
// nothing, even with an entry.
TEST(DiscoveryMessage, Classification) {
  struct Case {
    std::uint8_t version, cmd;
    bool has_entry, request, response, beacon;
  };
  const Case cases[] = {
      {1, 0, false, true, false, false},  {1, 0, true, false, true, false},
      {2, 0, true, false, true, false},   {2, 6, true, false, true, true},
      {2, 0, false, false, false, false}, {3, 0, true, false, false, false},
      {1, 6, false, false, false, true},  {1, 5, true, false, false, false},
  };
  for (const Case& c : cases) {
    // The casts to int matter: a std::uint8_t is streamed as a character, and small values would
    // be unreadable in the trace.
    SCOPED_TRACE(testing::Message() << "version " << int(c.version) << " cmd " << int(c.cmd)
                                    << " entry " << c.has_entry);
    Message msg(c.version, c.cmd, c.has_entry ? Entries{{kTypeFW, bytesOf("1.0.0")}} : Entries{});
    EXPECT_EQ(msg.IsDiscoveryRequest(), c.request);
    EXPECT_EQ(msg.IsDiscoveryResponse(), c.response);
    EXPECT_EQ(msg.IsBeacon(), c.beacon);
  }
}

// The length field says 18: 3 bytes for the empty entry, 4 and 5 for the two with code 3, and 6
// for code 42. With the header that makes the 22 bytes given.
TEST(DiscoveryMessage, EntriesDecode) {
  // Empty value, then code 3 twice (the later wins), then unknown code 42.
  const Buffer datagram = {2, 6, 0, 18,  11,  0,  0, 3, 0, 1, 'a',
                           3, 0, 2, 'b', 'c', 42, 0, 3, 1, 2, 3};
  Result<Message> msg = ParseMessage(datagram);
  ASSERT_TRUE(msg) << msg.Err().Text();
  EXPECT_EQ(msg->Version(), 2);
  EXPECT_EQ(msg->Cmd(), 6);
  EXPECT_EQ(msg->Data(), (Entries{{11, {}}, {3, bytesOf("bc")}, {42, {1, 2, 3}}}));
  // An entry of length zero is present with an empty text, which differs from a missing entry,
  // where the accessor returns an error.
  EXPECT_EQ(show(msg->Hostname()), "");
  EXPECT_EQ(show(msg->Firmware()), "bc");
  // An unknown code does not stop the parse. It stays in Data() and is also returned by
  // UnknownField().
  EXPECT_EQ(msg->UnknownField(), (Entries{{42, {1, 2, 3}}}));
}

// Builds messages directly from entries, with no parsing, so the rows can hold lengths and mixes
// of codes chosen for one accessor. They fix what happens for missing, short, long and competing
// values.
TEST(DiscoveryMessage, Accessors) {
  const Buffer mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  const Buffer mac_ip = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 192, 168, 1, 20};
  // Four filler bytes, then 0x00, 0x11, 0x22 up to 0xFF, since 0x10 * i + i is 0x11 * i. If the
  // accessor took the first 16 bytes instead of the last 16, the filler would appear in the
  // expected id.
  Buffer controller(4, 0xEE);
  for (std::uint8_t i = 0; i < 16; ++i)
    controller.push_back(static_cast<std::uint8_t>(0x10 * i + i));
  struct Case {
    const char* name;
    Entries entries;
    // The accessors return different types, so a row stores a function that already turns its
    // result into text through show.
    std::function<std::string(const Message&)> read;
    std::string want;
  };
  // Short values are treated differently by accessor. A number with too few bytes reads as 0 and a
  // short hardware type gives an empty GUID, both without an error, while a MAC, an IP or a
  // controller id of the wrong size fails. Numbers are read high byte first: {0, 0, 1, 0} is 256,
  // and {0, 0, 0, 1, 0, 0, 0, 2} is 4294967296 + 2. The adopted flag is inverted, so a byte of 1
  // reads as false and 0 or 2 as true, whereas default credentials reads 1 as true.
  const Case cases[] = {
      {"mac from code 1",
       {{kTypeMac, mac}},
       [](auto& m) { return show(m.Mac()); },
       "00:1a:2b:3c:4d:5e"},
      {"mac prefers code 1",
       {{kTypeMac, mac}, {kTypeMacIP, mac_ip}},
       [](auto& m) { return show(m.Mac()); },
       "00:1a:2b:3c:4d:5e"},
      {"mac from code 2",
       {{kTypeMacIP, mac_ip}},
       [](auto& m) { return show(m.Mac()); },
       "aa:bb:cc:dd:ee:ff"},
      {"short code 1 is not rescued by code 2",
       {{kTypeMac, {1, 2, 3, 4, 5}}, {kTypeMacIP, mac_ip}},
       [](auto& m) { return show(m.Mac()); },
       "error: ParseFailed"},
      {"code 2 of the wrong length",
       {{kTypeMacIP, mac}},
       [](auto& m) { return show(m.Mac()); },
       "error: ParseFailed"},
      {"no mac", {}, [](auto& m) { return show(m.Mac()); }, "error: NotExists"},
      {"ip", {{kTypeMacIP, mac_ip}}, [](auto& m) { return show(m.IPv4()); }, "192.168.1.20"},
      {"ip needs code 2",
       {{kTypeMac, mac}},
       [](auto& m) { return show(m.IPv4()); },
       "error: NotExists"},
      {"ip of the wrong length",
       {{kTypeMacIP, Buffer(11, 1)}},
       [](auto& m) { return show(m.IPv4()); },
       "error: ParseFailed"},
      {"adopted 01", {{kTypeAdopted, {1}}}, [](auto& m) { return show(m.Adopted()); }, "false"},
      {"adopted 00", {{kTypeAdopted, {0}}}, [](auto& m) { return show(m.Adopted()); }, "true"},
      {"adopted 02", {{kTypeAdopted, {2}}}, [](auto& m) { return show(m.Adopted()); }, "true"},
      {"adopted judged by the last byte",
       {{kTypeAdopted, {2, 1}}},
       [](auto& m) { return show(m.Adopted()); },
       "false"},
      {"adopted empty",
       {{kTypeAdopted, {}}},
       [](auto& m) { return show(m.Adopted()); },
       "error: ParseFailed"},
      {"default credentials 01",
       {{kTypeDefaultCredentials, {1}}},
       [](auto& m) { return show(m.DefaultCredentials()); },
       "true"},
      {"default credentials judged by the first byte",
       {{kTypeDefaultCredentials, {1, 0}}},
       [](auto& m) { return show(m.DefaultCredentials()); },
       "true"},
      {"default credentials 00",
       {{kTypeDefaultCredentials, {0, 1}}},
       [](auto& m) { return show(m.DefaultCredentials()); },
       "false"},
      {"default credentials empty",
       {{kTypeDefaultCredentials, {}}},
       [](auto& m) { return show(m.DefaultCredentials()); },
       "error: ParseFailed"},
      {"controller id from the last 16 of 20 bytes",
       {{kTypeControllerID, controller}},
       [](auto& m) { return show(m.ControllerID()); },
       "00112233-4455-6677-8899-aabbccddeeff"},
      {"controller id of 15 bytes",
       {{kTypeControllerID, Buffer(15, 1)}},
       [](auto& m) { return show(m.ControllerID()); },
       "error: controller ID: LengthIsNotEnough"},
      {"no controller id",
       {},
       [](auto& m) { return show(m.ControllerID()); },
       "error: controller ID: NotExists"},
      {"uptime of 2 bytes",
       {{kTypeUpTime, {1, 2}}},
       [](auto& m) { return show(m.UptimeSeconds()); },
       "0"},
      {"uptime of 8 bytes reads the first 4",
       {{kTypeUpTime, {0, 0, 1, 0, 9, 9, 9, 9}}},
       [](auto& m) { return show(m.UptimeSeconds()); },
       "256"},
      {"port is signed",
       {{kTypePort, {0xFF, 0xFF, 0xFF, 0xFE}}},
       [](auto& m) { return show(m.Port()); },
       "-2"},
      {"no port", {}, [](auto& m) { return show(m.Port()); }, "error: NotExists"},
      {"revision",
       {{kTypeRevision, {0, 0, 0, 1, 0, 0, 0, 2}}},
       [](auto& m) { return show(m.Revision()); },
       "4294967298"},
      {"revision of 7 bytes",
       {{kTypeRevision, Buffer(7, 0xFF)}},
       [](auto& m) { return show(m.Revision()); },
       "0"},
      {"start time",
       {{kTypeStartTime, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}},
       [](auto& m) { return show(m.StartTimeSeconds()); },
       "-1"},
      {"up timestamp",
       {{kTypeUpTimestamp, {0, 0, 0, 0, 0x65, 0x00, 0x00, 0x00}}},
       [](auto& m) { return show(m.UpTimestamp()); },
       "1694498816"},
      {"system id",
       {{kTypeSystemID, {0xAA, 0x03}}},
       [](auto& m) { return show(m.SystemID()); },
       "aa03"},
      {"mode shares code 10",
       {{kTypeMode, bytesOf("setup")}},
       [](auto& m) { return show(m.Mode()); },
       "setup"},
      {"hardware type as text",
       {{kTypeHwType, bytesOf("0123456789abcdefXYZ")}},
       [](auto& m) { return show(m.HwType()); },
       "0123456789abcdefXYZ"},
      {"guid from the first 16 hardware-type bytes",
       {{kTypeHwType,
         bytesOf("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xefXYZ")}},
       [](auto& m) { return show(m.HwGUID()); },
       "01234567-89ab-cdef-0123-456789abcdef"},
      {"no guid from a short hardware type",
       {{kTypeHwType, Buffer(15, 1)}},
       [](auto& m) { return show(m.HwGUID()); },
       ""},
      {"no hardware type", {}, [](auto& m) { return show(m.HwGUID()); }, "error: NotExists"},
      {"to int of 3 bytes", {{99, {1, 2, 3}}}, [](auto& m) { return show(m.ToInt(99)); }, "0"},
      {"to int64 of a missing code",
       {},
       [](auto& m) { return show(m.ToInt64(99)); },
       "error: NotExists"},
      {"get value of a missing code",
       {},
       [](auto& m) { return show(m.GetValue(7)); },
       "error: NotExists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message is a temporary that lives until the end of this statement, long enough because
    // read returns a finished std::string.
    EXPECT_EQ(c.read(Message(kVersionV2, kCmdDiscovery, c.entries)), c.want);
  }
}

// ControllerID puts "controller ID: " in front of its error text, as the accessor table shows.
// Callers must still be able to compare such an error with the plain value through Is, so the
// prefix has to wrap the error and not replace it.
TEST(DiscoveryMessage, ControllerIdErrorsStayComparable) {
  Message short_id(kVersionV2, kCmdDiscovery, {{kTypeControllerID, Buffer(15, 1)}});
  EXPECT_TRUE(Is(short_id.ControllerID().Err(), ErrLengthIsNotEnough));
  EXPECT_TRUE(Is(Message().ControllerID().Err(), ErrNotExists));
  EXPECT_TRUE(Is(Message().Port().Err(), ErrNotExists));
}

// Compares the whole rendering, so line order, tabs and the missing space after "uptime:" are part
// of the contract. The kTypeVersion entry is set on purpose with a value found nowhere else: it is
// neither printed nor listed as unknown.
TEST(DiscoveryMessage, StringRendersEveryReadableLine) {
  Buffer controller(16);
  for (std::uint8_t i = 0; i < 16; ++i) controller[i] = i;
  // The uptime bytes 0x0E8B are 3723 seconds, which is 3600 + 120 + 3 and prints as 1h2m3s. The
  // port bytes 0x22B3 are 8883. Codes 42 and 200 have no name, so their bytes are printed as
  // decimal lists, empty for 200.
  Message msg(kVersionV2, kCmdDiscovery,
              {{kTypeMac, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
               {kTypeMacIP, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 192, 168, 1, 20}},
               {kTypeFW, bytesOf("v4.1.13")},
               {kTypeUpTime, {0, 0, 0x0E, 0x8B}},
               {kTypeHostName, bytesOf("speaker-1")},
               {kTypePlatform, bytesOf("TPL")},
               {kTypeSystemID, {0xAA, 0x04}},
               {kTypeModel, bytesOf("Port")},
               {kTypeVersion, bytesOf("9.9")},
               {kTypeAdopted, {1}},
               {kTypeID, bytesOf("dev-1")},
               {kTypeMqttBroker, bytesOf("mqtt://127.0.0.1")},
               {kTypeRevision, {0, 0, 0, 0, 0, 0, 0, 7}},
               {kTypePort, {0, 0, 0x22, 0xB3}},
               {kTypeLocationID, bytesOf("loc")},
               {kTypeControllerID, controller},
               {42, {1, 2, 3}},
               {200, {}}},
              {{192, 168, 1, 20}, 10001});
  EXPECT_EQ(msg.String(),
            "message: from 192.168.1.20:10001\n"
            "Request: false, Response: true, Beacon: false\n"
            "\tmac: 00:1a:2b:3c:4d:5e\n"
            "\tip: 192.168.1.20\n"
            "\tfirmware: v4.1.13\n"
            "\thostname: speaker-1\n"
            "\tplatform: TPL\n"
            "\tuptime:1h2m3s\n"
            "\tSystemId: aa04\n"
            "\tModel: Port\n"
            "\tAdopted: false\n"
            "\tId: dev-1\n"
            "\tMqttBroker: mqtt://127.0.0.1\n"
            "\tRevision: 7\n"
            "\tPort: 8883\n"
            "\tLocationId: loc\n"
            "\tControllerId: 00010203-0405-0607-0809-0a0b0c0d0e0f\n"
            "\tUnknown 42([1 2 3])\n"
            "\tUnknown 200([])\n");
}

TEST(DiscoveryMessage, StringLeavesOutFailingLines) {
  Message msg(kVersionV1, kCmdBeacon,
              {{kTypeMac, {1, 2, 3}}, {kTypeUpTime, {0, 0, 0, 45}}, {kTypeAdopted, {}}});
  EXPECT_EQ(msg.String(),
            "message: from 0.0.0.0:0\n"
            "Request: false, Response: true, Beacon: true\n"
            "\tuptime:45s\n");
  // Leading zero units are left out but later ones are kept: 120 seconds is 2m0s, with no hours,
  // and the 45 seconds above has no minutes.
  Message minutes(kVersionV1, kCmdBeacon, {{kTypeUpTime, {0, 0, 0, 120}}});
  EXPECT_NE(minutes.String().find("\tuptime:2m0s\n"), std::string::npos);
}

TEST(DiscoveryMessage, PackThenParseKeepsEntries) {
  // The 300-byte value needs both bytes of its length field (1 and 44), so swapped or truncated
  // lengths would show. The empty host name checks that an entry without a value survives the
  // round trip.
  Message msg(kVersionV2, kCmdBeacon,
              {{kTypeMac, {1, 2, 3, 4, 5, 6}}, {kTypeHostName, {}}, {42, Buffer(300, 7)}});
  Result<Buffer> packed = msg.Pack();
  ASSERT_TRUE(packed) << packed.Err().Text();
  // Header 4, three entry heads of 3 bytes, then values of 6, 0 and 300 bytes: 319 in total. The
  // length field must therefore hold 315, which leaves the header out.
  EXPECT_EQ(packed->size(), 4u + 3 * 3 + 6 + 300);
  EXPECT_EQ((*packed)[2] * 256 + (*packed)[3], static_cast<int>(packed->size() - 4));
  Result<Message> again = ParseMessage(*packed);
  ASSERT_TRUE(again) << again.Err().Text();
  EXPECT_EQ(again->Version(), kVersionV2);
  EXPECT_EQ(again->Cmd(), kCmdBeacon);
  EXPECT_EQ(again->Data(), msg.Data());
}

// Two limits apply, both 65535. The first value is one byte too long for its own length field. In
// the second message both values fit, but together with their heads they make 65542 bytes of
// payload. The third fills the payload exactly: 65532 value bytes plus a 3-byte head.
TEST(DiscoveryMessage, PackRefusesWhatTheLengthFieldsCannotHold) {
  EXPECT_FALSE(Message(1, 0, {{kTypeHostName, Buffer(0x10000, 'a')}}).Pack());
  EXPECT_FALSE(Message(1, 0, {{1, Buffer(0x8000, 'a')}, {2, Buffer(0x8000, 'a')}}).Pack());
  EXPECT_TRUE(Message(1, 0, {{1, Buffer(0xFFFF - 3, 'a')}}).Pack());
}

// kKnownTypes decides what UnknownField leaves out. A code added to that list disappears from the
// unknown entries, so codes 4, 42 and 46 have to stay off it for this test to hold.
TEST(DiscoveryMessage, KnownTypesAreTheNamedCodes) {
  Entries all;
  for (std::uint8_t code : kKnownTypes) all[code] = {};
  EXPECT_TRUE(Message(1, 0, all).UnknownField().empty());
  EXPECT_EQ(Message(1, 0, {{4, {}}, {42, {}}, {46, {}}}).UnknownField().size(), 3u);
}

// DiscoveryMessage adds a receive time to a Message and still offers its accessors. The time is a
// fixed value passed in, so the test does not depend on the clock.
TEST(DiscoveryMessage, ReceiveTimeRidesAlong) {
  const auto when = DiscoveryMessage::Clock::time_point(std::chrono::seconds(1700000000));
  DiscoveryMessage msg(Message(1, 0, {{kTypeFW, bytesOf("1.2.3")}}), when);
  EXPECT_EQ(msg.ReceiveTime(), when);
  EXPECT_EQ(show(msg.Firmware()), "1.2.3");
}

}  // namespace
}  // namespace tavri::wire::discovery
