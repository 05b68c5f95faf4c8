#pragma once
// The UDP discovery datagram: a 4-byte header (version, command, payload
// length) followed by type-length-value entries, all integers big-endian.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "toolkit/error.hpp"

namespace tavri::wire::discovery {

using Buffer = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kVersionV1 = 1;
inline constexpr std::uint8_t kVersionV2 = 2;
inline constexpr std::uint8_t kCmdDiscovery = 0;
inline constexpr std::uint8_t kCmdBeacon = 6;

// Entry type codes. kTypeUpTime and kTypeMode share one code: the same value
// read as a number or as text.
inline constexpr std::uint8_t kTypeMac = 1;
inline constexpr std::uint8_t kTypeMacIP = 2;
inline constexpr std::uint8_t kTypeFW = 3;
inline constexpr std::uint8_t kTypeUpTime = 10;
inline constexpr std::uint8_t kTypeMode = 10;
inline constexpr std::uint8_t kTypeHostName = 11;
inline constexpr std::uint8_t kTypePlatform = 12;
inline constexpr std::uint8_t kTypeSystemID = 16;
inline constexpr std::uint8_t kTypeDstMacID = 20;
inline constexpr std::uint8_t kTypeModel = 21;
inline constexpr std::uint8_t kTypeVersion = 22;
inline constexpr std::uint8_t kTypeAdopted = 23;
inline constexpr std::uint8_t kTypeID = 33;
inline constexpr std::uint8_t kTypeMqttBroker = 34;
inline constexpr std::uint8_t kTypeRevision = 35;
inline constexpr std::uint8_t kTypePort = 36;
inline constexpr std::uint8_t kTypeLocationID = 37;
inline constexpr std::uint8_t kTypeControllerID = 38;
inline constexpr std::uint8_t kTypeUpTimestamp = 39;
inline constexpr std::uint8_t kTypeUahID = 40;
inline constexpr std::uint8_t kTypeFirmwareID = 41;
inline constexpr std::uint8_t kTypeHwType = 43;
inline constexpr std::uint8_t kTypeDefaultCredentials = 44;
inline constexpr std::uint8_t kTypeStartTime = 45;

// All 24 named types (code 10 appears twice, once per name).
inline constexpr std::array<std::uint8_t, 24> kKnownTypes = {kTypeMac,
                                                             kTypeMacIP,
                                                             kTypeFW,
                                                             kTypeUpTime,
                                                             kTypeMode,
                                                             kTypeHostName,
                                                             kTypePlatform,
                                                             kTypeSystemID,
                                                             kTypeDstMacID,
                                                             kTypeModel,
                                                             kTypeVersion,
                                                             kTypeAdopted,
                                                             kTypeID,
                                                             kTypeMqttBroker,
                                                             kTypeRevision,
                                                             kTypePort,
                                                             kTypeLocationID,
                                                             kTypeControllerID,
                                                             kTypeUpTimestamp,
                                                             kTypeUahID,
                                                             kTypeFirmwareID,
                                                             kTypeHwType,
                                                             kTypeDefaultCredentials,
                                                             kTypeStartTime};

inline const Error ErrNotExists = Error::Sentinel("NotExists");
inline const Error ErrParseFailed = Error::Sentinel("ParseFailed");
inline const Error ErrLengthIsNotEnough = Error::Sentinel("LengthIsNotEnough");
inline const Error ErrEmpty = Error::Sentinel("empty");
inline const Error ErrSocket = Error::Sentinel("sockopts error");
inline const Error ErrNotReady = Error::Sentinel("not ready");

// What the service multicasts to ask devices to answer.
inline constexpr std::array<std::uint8_t, 4> kDiscoveryRequest = {kVersionV1, kCmdDiscovery, 0, 0};

struct UdpAddress {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;

  std::string String() const;  // "a.b.c.d:port"
  bool operator==(const UdpAddress&) const = default;
};

struct MacAddress {
  std::array<std::uint8_t, 6> bytes{};

  std::string String() const;  // "aa:bb:cc:dd:ee:ff"
  bool operator==(const MacAddress&) const = default;
};

struct IPv4Address {
  std::array<std::uint8_t, 4> bytes{};

  std::string String() const;  // "a.b.c.d"
  bool operator==(const IPv4Address&) const = default;
};

class Message {
 public:
  using Entries = std::map<std::uint8_t, Buffer>;

  Message() = default;
  Message(std::uint8_t version, std::uint8_t cmd, Entries data = {}, UdpAddress addr = {})
      : version_(version), cmd_(cmd), data_(std::move(data)), addr_(addr) {}

  std::uint8_t Version() const { return version_; }
  std::uint8_t Cmd() const { return cmd_; }
  const Entries& Data() const { return data_; }
  const UdpAddress& Addr() const { return addr_; }
  // The datagram as received; empty for a message built in memory.
  const Buffer& RawData() const { return raw_; }

  // Sets the value of one entry, replacing an earlier one of the same code.
  void Set(std::uint8_t code, Buffer value) { data_[code] = std::move(value); }

  bool IsDiscoveryRequest() const;
  bool IsDiscoveryResponse() const;
  bool IsBeacon() const;

  // Generic accessors. A missing code gives ErrNotExists; a numeric value
  // shorter than its width reads as 0, longer values are read from the front.
  Result<Buffer> Bytes(std::uint8_t code) const;
  Result<std::string> GetValue(std::uint8_t code) const;
  Result<std::int32_t> ToInt32(std::uint8_t code) const;
  Result<int> ToInt(std::uint8_t code) const;
  Result<std::int64_t> ToInt64(std::uint8_t code) const;

  // Typed accessors, one per entry type.
  Result<MacAddress> Mac() const;
  Result<IPv4Address> IPv4() const;
  Result<std::string> Firmware() const { return GetValue(kTypeFW); }
  Result<std::int32_t> UptimeSeconds() const { return ToInt32(kTypeUpTime); }
  Result<std::string> Mode() const { return GetValue(kTypeMode); }
  Result<std::string> Hostname() const { return GetValue(kTypeHostName); }
  Result<std::string> Platform() const { return GetValue(kTypePlatform); }
  Result<std::string> SystemID() const;
  Result<std::string> Model() const { return GetValue(kTypeModel); }
  Result<std::string> AppVersion() const { return GetValue(kTypeVersion); }
  Result<bool> Adopted() const;
  Result<std::string> ID() const { return GetValue(kTypeID); }
  Result<std::string> MqttBroker() const { return GetValue(kTypeMqttBroker); }
  Result<std::int64_t> Revision() const { return ToInt64(kTypeRevision); }
  Result<std::int32_t> Port() const { return ToInt32(kTypePort); }
  Result<std::string> LocationID() const { return GetValue(kTypeLocationID); }
  Result<std::string> ControllerID() const;
  Result<std::int64_t> UpTimestamp() const { return ToInt64(kTypeUpTimestamp); }
  Result<std::string> UahID() const { return GetValue(kTypeUahID); }
  Result<std::string> FirmwareID() const { return GetValue(kTypeFirmwareID); }
  Result<std::string> HwType() const { return GetValue(kTypeHwType); }
  // The device GUID: the first 16 bytes of the hardware type as a canonical
  // UUID; an empty text when the value is shorter than 16 bytes.
  Result<std::string> HwGUID() const;
  Result<bool> DefaultCredentials() const;
  Result<std::int64_t> StartTimeSeconds() const { return ToInt64(kTypeStartTime); }

  // Every entry whose code is not a known type.
  Entries UnknownField() const;

  // The datagram bytes. Fails when a value or the payload exceeds the 16-bit
  // length fields.
  Result<Buffer> Pack() const;

  // Multi-line rendering for trace logs; lines whose accessor fails are left out.
  std::string String() const;

 private:
  friend Result<Message> ParseMessage(std::span<const std::uint8_t> datagram, UdpAddress addr);

  const Buffer* find(std::uint8_t code) const;

  std::uint8_t version_ = 0;
  std::uint8_t cmd_ = 0;
  Entries data_;
  UdpAddress addr_;
  Buffer raw_;
};

// A message as taken in by a listener, stamped with the time it arrived.
class DiscoveryMessage : public Message {
 public:
  using Clock = std::chrono::system_clock;

  DiscoveryMessage(Message message, Clock::time_point receive_time)
      : Message(std::move(message)), receive_time_(receive_time) {}

  Clock::time_point ReceiveTime() const { return receive_time_; }

 private:
  Clock::time_point receive_time_;
};

Result<Message> ParseMessage(std::span<const std::uint8_t> datagram, UdpAddress addr = {});

}  // namespace tavri::wire::discovery
