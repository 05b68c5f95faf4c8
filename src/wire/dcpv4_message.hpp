#pragma once
// DCPv4: a JSON header (id, type, timestamp and type-specific keys) and a
// body, always carried as one binme message.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "toolkit/error.hpp"
#include "wire/binme_message.hpp"

namespace tavri::wire::dcpv4 {

inline constexpr std::string_view kTypeRequest = "request";
inline constexpr std::string_view kTypeResponse = "response";
inline constexpr std::string_view kTypeEvent = "event";

inline constexpr std::string_view kKeyID = "id";
inline constexpr std::string_view kKeyType = "type";
inline constexpr std::string_view kKeyTimestamp = "timestamp";
inline constexpr std::string_view kKeyAction = "action";
inline constexpr std::string_view kKeyErrorCode = "errorCode";
inline constexpr std::string_view kKeyError = "error";
inline constexpr std::string_view kKeyName = "name";
inline constexpr std::string_view kKeyEvent = "event";

class Header {
 public:
  Header() = default;
  Header(std::string id, std::string type, std::int64_t timestamp)
      : id_(std::move(id)), type_(std::move(type)), timestamp_(timestamp) {}

  const std::string& ID() const { return id_; }
  const std::string& Type() const { return type_; }
  std::int64_t Timestamp() const { return timestamp_; }
  // Type-specific keys in the order they were added or read.
  const Json& ExtraMap() const { return extra_; }

  // Sets one type-specific key (replacing a key that differs only in case).
  // The fixed keys id, type and timestamp go to their own fields instead.
  void Add(std::string_view key, Json value);
  // A type-specific key, matched exactly first and then without regard to case.
  const Json* Extra(std::string_view key) const;

  // {"id", "type", "timestamp", then every extra key}.
  Json Serialize() const;

  // The header in a JSON object: id and type must be texts and timestamp a
  // number (its integer part is taken); nullopt otherwise.
  static std::optional<Header> FromJson(const Json& object);

  bool operator==(const Header&) const = default;

 private:
  std::string id_;
  std::string type_;
  std::int64_t timestamp_ = 0;
  Json extra_ = Json::object();
};

class Message {
 public:
  using Option = std::function<void(Message&)>;

  // A message of `type` with a new random id and the current Unix time; each
  // option is applied to it before it is returned.
  static Message New(std::string type, std::initializer_list<Option> options = {});

  Message() = default;
  explicit Message(dcpv4::Header header) : header_(std::move(header)) {}

  // Empty for a decoded message whose header was missing or malformed;
  // readers treat such a message as unrecognisable.
  const std::optional<dcpv4::Header>& Header() const { return header_; }
  std::optional<dcpv4::Header>& Header() { return header_; }

  const binme::Content& Body() const { return body_; }
  void SetBody(binme::Content body) { body_ = std::move(body); }

  // Header segment with the serialized header, body segment with the body,
  // both uncompressed. A message without header gets a JSON null header.
  binme::Message Binme() const;

 private:
  friend std::optional<Message> CreateMessage(std::span<const std::uint8_t> data);

  std::optional<dcpv4::Header> header_;
  binme::Content body_;
};

// Decodes a binme message and then its header; nullopt when the bytes are no
// binme message. A message whose header segment holds no valid header is
// returned without header.
std::optional<Message> CreateMessage(std::span<const std::uint8_t> data);

// The integer part of a JSON number; nullopt for other values and for numbers
// outside the 64-bit range.
std::optional<std::int64_t> IntegerPart(const Json& value);

// A message of type "request".
class Request {
 public:
  static Request New(std::string action);

  explicit Request(dcpv4::Message message) : message_(std::move(message)) {}

  std::string Action() const;
  std::string ID() const;
  const binme::Content& Payload() const { return message_.Body(); }
  void SetPayload(binme::Content payload) { message_.SetBody(std::move(payload)); }

  const dcpv4::Message& Message() const { return message_; }
  dcpv4::Message& Message() { return message_; }

 private:
  dcpv4::Message message_;
};

// A message of type "response".
class Response {
 public:
  // A response to the request with id `request_id`, errorCode 0.
  static Response New(std::string request_id);

  explicit Response(dcpv4::Message message) : message_(std::move(message)) {}

  std::string ID() const;
  // The integer part of errorCode; an error when it is absent or no number.
  tavri::Result<std::int64_t> ReturnCode() const;
  // True when errorCode is 0, whatever the error text says.
  bool Success() const;
  // The error text; a list of texts prints as "[a b c]".
  std::string ErrorMessage() const;
  const binme::Content& Result() const { return message_.Body(); }
  void SetResult(binme::Content result) { message_.SetBody(std::move(result)); }
  void SetHeader(std::string_view key, Json value);

  const dcpv4::Message& Message() const { return message_; }
  dcpv4::Message& Message() { return message_; }

 private:
  dcpv4::Message message_;
};

// A message of type "event". Peers name events under "name"; the front end
// reads them under "event".
class Event {
 public:
  enum class NameKey { kName, kEvent };

  static Event New(std::string name, NameKey key = NameKey::kName);

  explicit Event(dcpv4::Message message) : message_(std::move(message)) {}

  // The "name" key, else the "event" key; empty when neither is a text.
  std::string Name() const;
  const binme::Content& Payload() const { return message_.Body(); }
  void SetPayload(binme::Content payload) { message_.SetBody(std::move(payload)); }

  const dcpv4::Message& Message() const { return message_; }
  dcpv4::Message& Message() { return message_; }

 private:
  dcpv4::Message message_;
};

}  // namespace tavri::wire::dcpv4
