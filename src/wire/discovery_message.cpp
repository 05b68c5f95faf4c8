/*
 * Turns a discovery datagram into a Message and back, and decodes typed values from its entries.
 * ParseMessage checks the header and each entry's length before copying the value into data_, a
 * map keyed by entry code. The accessors look entries up in data_ through find and decode them on
 * each call, so a value of the wrong size surfaces when it is read, not when the datagram is
 * parsed. Pack writes the header fields and data_ out again, and String prints what the accessors
 * can decode.
 */
#include "wire/discovery_message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace tavri::wire::discovery {
namespace {

constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kEntryHeaderSize = 3;
constexpr std::size_t kMaxLength = 0xFFFF;
constexpr std::size_t kMacSize = 6;
// Six MAC bytes followed by four IPv4 bytes; Mac and IPv4 each take their own part.
constexpr std::size_t kMacIPSize = 10;
constexpr std::size_t kUuidSize = 16;

std::uint16_t readU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Works in the unsigned type so that the shifts are well defined, then converts to T: FF FF FF FE
// read as int32 gives -2. It indexes without a check, so the value must hold at least sizeof(T)
// bytes.
template <class T>
T readBigEndian(const Buffer& value) {
  using U = std::make_unsigned_t<T>;
  U v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<U>((v << 8) | value[i]);
  return static_cast<T>(v);
}

// Reads the first sizeof(T) bytes; a shorter value reads as 0.
template <class T>
Result<T> readNumber(const Buffer* value) {
  if (!value) return ErrNotExists;
  if (value->size() < sizeof(T)) return T{0};
  return readBigEndian<T>(*value);
}

// Keeps only the low 16 bits, so Pack checks its sizes against kMaxLength before calling this.
void putU16(Buffer& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Seconds as an hours-minutes-seconds duration: 0s, 45s, 2m0s, 1h2m3s.
std::string formatDuration(std::int64_t seconds) {
  if (seconds == 0) return "0s";
  std::string sign = seconds < 0 ? "-" : "";
  // Negating in unsigned arithmetic also covers the smallest int64, whose positive counterpart
  // does not fit in the signed type.
  std::uint64_t s = seconds < 0 ? 0 - static_cast<std::uint64_t>(seconds) : seconds;
  // Minutes are taken before s is reduced to its remainder. For 3723, h is 1, m is 62 % 60 = 2 and
  // s becomes 3, giving 1h2m3s.
  std::uint64_t h = s / 3600, m = s / 60 % 60;
  s %= 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, s);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, s);
  return fmt::format("{}{}s", sign, s);
}

// Reads exactly 16 bytes from u, so callers check the length first. The hyphens fall before bytes
// 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping.
std::string formatUuid(const std::uint8_t* u) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < kUuidSize; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    fmt::format_to(std::back_inserter(out), "{:02x}", u[i]);
  }
  return out;
}

bool isKnown(std::uint8_t code) {
  return std::find(kKnownTypes.begin(), kKnownTypes.end(), code) != kKnownTypes.end();
}

}  // namespace

std::string UdpAddress::String() const {
  return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
}

std::string MacAddress::String() const {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", bytes[0], bytes[1], bytes[2],
                     bytes[3], bytes[4], bytes[5]);
}

std::string IPv4Address::String() const {
  return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

Result<Message> ParseMessage(std::span<const std::uint8_t> datagram, UdpAddress addr) {
  if (datagram.size() < kHeaderSize) {
    return Errorf("invalid format, less than 4: {}", datagram.size());
  }
  Message msg(datagram[0], datagram[1], {}, addr);
  // The length field counts the bytes after the header and must match the datagram exactly, so
  // both truncated and trailing bytes are refused. For 01 00 00 05 0B 00 02 68 69 the total is 4 +
  // 5 = 9.
  const std::size_t total = kHeaderSize + readU16(&datagram[2]);
  if (total != datagram.size()) {
    return Errorf("invalid total {} and data length {}", total, datagram.size());
  }
  std::size_t pos = kHeaderSize;
  while (pos < total) {
    const std::uint8_t type = datagram[pos];
    // The two length bytes may be read only once the whole entry header is known to fit.
    if (pos + kEntryHeaderSize > total) {
      return Errorf("invalid format, length does not match 1, pos: {}, {}", pos + 1, total);
    }
    const std::size_t len = readU16(&datagram[pos + 1]);
    const std::size_t next = pos + kEntryHeaderSize + len;
    if (next > total) {
      return Errorf("invalid format, length does not match 2, pos: {}, len: {}",
                    pos + kEntryHeaderSize, len);
    }
    // A repeated code overwrites the earlier value, so the last one wins. In the 9-byte example,
    // code 11 gets bytes 7 and 8 ("hi"), and pos then reaches 9 and ends the loop.
    msg.data_[type] = Buffer(datagram.begin() + pos + kEntryHeaderSize, datagram.begin() + next);
    pos = next;
  }
  msg.raw_.assign(datagram.begin(), datagram.end());
  return msg;
}

// The pointer refers into data_, so it must not outlive the entry or the message; nullptr means
// the code is absent.
const Buffer* Message::find(std::uint8_t code) const {
  auto it = data_.find(code);
  return it == data_.end() ? nullptr : &it->second;
}

bool Message::IsDiscoveryRequest() const {
  return cmd_ == kCmdDiscovery && version_ == kVersionV1 && data_.empty();
}

// For a version 1 discovery command the entries alone decide: none makes it a request, at least
// one a response. A beacon with entries also counts as a response, so this and IsBeacon can both
// be true.
bool Message::IsDiscoveryResponse() const {
  return (cmd_ == kCmdDiscovery || cmd_ == kCmdBeacon) && !data_.empty() &&
         (version_ == kVersionV1 || version_ == kVersionV2);
}

bool Message::IsBeacon() const {
  return cmd_ == kCmdBeacon;
}

Result<Buffer> Message::Bytes(std::uint8_t code) const {
  const Buffer* v = find(code);
  if (!v) return ErrNotExists;
  return *v;
}

Result<std::string> Message::GetValue(std::uint8_t code) const {
  const Buffer* v = find(code);
  if (!v) return ErrNotExists;
  return std::string(v->begin(), v->end());
}

Result<std::int32_t> Message::ToInt32(std::uint8_t code) const {
  return readNumber<std::int32_t>(find(code));
}

Result<int> Message::ToInt(std::uint8_t code) const {
  return readNumber<std::int32_t>(find(code));
}

Result<std::int64_t> Message::ToInt64(std::uint8_t code) const {
  return readNumber<std::int64_t>(find(code));
}

Result<MacAddress> Message::Mac() const {
  MacAddress mac;
  if (const Buffer* v = find(kTypeMac)) {
    // A MAC entry of the wrong size fails here and does not fall back to the combined entry, which
    // is consulted only when the MAC entry is absent.
    if (v->size() != kMacSize) return ErrParseFailed;
    std::copy_n(v->begin(), kMacSize, mac.bytes.begin());
    return mac;
  }
  if (const Buffer* v = find(kTypeMacIP)) {
    if (v->size() != kMacIPSize) return ErrParseFailed;
    std::copy_n(v->begin(), kMacSize, mac.bytes.begin());
    return mac;
  }
  return ErrNotExists;
}

Result<IPv4Address> Message::IPv4() const {
  const Buffer* v = find(kTypeMacIP);
  if (!v) return ErrNotExists;
  if (v->size() != kMacIPSize) return ErrParseFailed;
  IPv4Address ip;
  std::copy_n(v->begin() + kMacSize, ip.bytes.size(), ip.bytes.begin());
  return ip;
}

Result<std::string> Message::SystemID() const {
  const Buffer* v = find(kTypeSystemID);
  if (!v) return ErrNotExists;
  // Two hex digits per byte for whatever length arrives; an empty value gives an empty text, not
  // an error.
  std::string hex;
  hex.reserve(v->size() * 2);
  for (std::uint8_t b : *v) fmt::format_to(std::back_inserter(hex), "{:02x}", b);
  return hex;
}

// The adopted flag is the last byte (1 = not adopted); an empty flag says
// nothing, so it is a parse failure rather than a guess.
Result<bool> Message::Adopted() const {
  const Buffer* v = find(kTypeAdopted);
  if (!v) return ErrNotExists;
  if (v->empty()) return ErrParseFailed;
  // Any last byte other than 1 reads as adopted: 00 01 gives false, 01 00 gives true.
  return v->back() != 1;
}

Result<bool> Message::DefaultCredentials() const {
  const Buffer* v = find(kTypeDefaultCredentials);
  if (!v) return ErrNotExists;
  if (v->empty()) return ErrParseFailed;
  // Here the first byte decides, unlike in Adopted, and only the value 1 means true.
  return v->front() == 1;
}

// Devices may put a prefix before the UUID, so the last 16 bytes count.
Result<std::string> Message::ControllerID() const {
  const Buffer* v = find(kTypeControllerID);
  if (!v) return Errorf("controller ID: {}", ErrNotExists);
  if (v->size() < kUuidSize) return Errorf("controller ID: {}", ErrLengthIsNotEnough);
  // A 20-byte value skips its first 4 bytes; a 16-byte value is used whole.
  return formatUuid(v->data() + (v->size() - kUuidSize));
}

Result<std::string> Message::HwGUID() const {
  const Buffer* v = find(kTypeHwType);
  if (!v) return ErrNotExists;
  if (v->size() < kUuidSize) return std::string();
  return formatUuid(v->data());
}

Message::Entries Message::UnknownField() const {
  Entries unknown;
  for (const auto& [code, value] : data_) {
    if (!isKnown(code)) unknown.emplace(code, value);
  }
  return unknown;
}

// Sizes are checked in a first pass, so nothing is written unless everything fits. Entries come
// out in ascending code order because data_ is a sorted map, so packing a parsed message need not
// reproduce the received bytes.
Result<Buffer> Message::Pack() const {
  std::size_t payload = 0;
  for (const auto& [code, value] : data_) {
    if (value.size() > kMaxLength) {
      return Errorf("pack entry {}: value of {} bytes exceeds {}", code, value.size(), kMaxLength);
    }
    payload += kEntryHeaderSize + value.size();
  }
  // Needed besides the check on each value, since entry headers count too: a single value of 65535
  // bytes passes the first check but makes a payload of 65538.
  if (payload > kMaxLength) {
    return Errorf("pack: payload of {} bytes exceeds {}", payload, kMaxLength);
  }
  Buffer out;
  out.reserve(kHeaderSize + payload);
  out.push_back(version_);
  out.push_back(cmd_);
  putU16(out, payload);
  for (const auto& [code, value] : data_) {
    out.push_back(code);
    putU16(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

std::string Message::String() const {
  std::string out = fmt::format("message: from {}\n", addr_.String());
  fmt::format_to(std::back_inserter(out), "Request: {}, Response: {}, Beacon: {}\n",
                 IsDiscoveryRequest(), IsDiscoveryResponse(), IsBeacon());
  // Takes an accessor's result and dereferences it only on success, so an absent or malformed
  // entry costs one line and not the whole text.
  auto line = [&out](std::string_view label, const auto& result, auto render) {
    if (result) fmt::format_to(std::back_inserter(out), "\t{}{}\n", label, render(*result));
  };
  auto same = [](const auto& v) { return v; };
  auto text = [](const auto& v) { return v.String(); };
  line("mac: ", Mac(), text);
  line("ip: ", IPv4(), text);
  line("firmware: ", Firmware(), same);
  line("hostname: ", Hostname(), same);
  line("platform: ", Platform(), same);
  line("uptime:", UptimeSeconds(), [](std::int32_t s) { return formatDuration(s); });
  line("SystemId: ", SystemID(), same);
  line("Model: ", Model(), same);
  line("Adopted: ", Adopted(), same);
  line("Id: ", ID(), same);
  line("MqttBroker: ", MqttBroker(), same);
  line("Revision: ", Revision(), same);
  line("Port: ", Port(), same);
  line("LocationId: ", LocationID(), same);
  line("ControllerId: ", ControllerID(), same);
  for (const auto& [code, value] : UnknownField()) {
    // Bytes print as decimal numbers: code 99 holding 01 FF gives "Unknown 99([1 255])".
    fmt::format_to(std::back_inserter(out), "\tUnknown {}([{}])\n", code, fmt::join(value, " "));
  }
  return out;
}

}  // namespace tavri::wire::discovery
