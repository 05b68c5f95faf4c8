/*
 * Builds and reads requests, responses and events that travel as binme messages, with a JSON
 * object of named values as header. New fills in ID, type and time, Header::Add sets further keys,
 * and Binme hands header and body to the binary framing. CreateMessage goes the other way, and the
 * accessors on Request, Response and Event then read values out of the header. That header is
 * optional throughout, so they test for it before use.
 */
#include "wire/dcpv4_message.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "toolkit/json.hpp"
#include "toolkit/uuid.hpp"

namespace tavri::wire::dcpv4 {
namespace {

std::int64_t nowUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Add and FromJson both rely on this test to keep the three fixed keys out of extra_.
bool isFixedKey(std::string_view key) {
  return EqualFoldKey(key, kKeyID) || EqualFoldKey(key, kKeyType) ||
         EqualFoldKey(key, kKeyTimestamp);
}

std::string textOf(const Json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

// Drops the fraction toward zero, so 12.9 gives 12 and -12.9 gives -12. Non-numbers and values
// outside the int64 range give nullopt.
std::optional<std::int64_t> IntegerPart(const Json& value) {
  // is_number_integer is also true for unsigned values, which need the range check below, hence
  // the second condition.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    // Truncation comes before the range test. That test is written as a negated "in range" so that
    // NaN, for which both comparisons are false, is turned away too.
    const double f = std::trunc(value.get<double>());
    // [-2^63, 2^63): the doubles that convert without overflow.
    if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(f);
  }
  return std::nullopt;
}

void Header::Add(std::string_view key, Json value) {
  if (isFixedKey(key)) {
    // The fixed keys live in their fields; a value of the wrong kind is dropped.
    if (EqualFoldKey(key, kKeyTimestamp)) {
      if (std::optional<std::int64_t> seconds = IntegerPart(value)) timestamp_ = *seconds;
    } else if (value.is_string()) {
      (EqualFoldKey(key, kKeyID) ? id_ : type_) = value.get<std::string>();
    }
    // Returns even when the value was dropped, so a fixed key cannot slip into extra_.
    return;
  }
  // An existing key keeps its place; one spelled differently is replaced.
  if (auto it = extra_.find(key); it != extra_.end()) {
    *it = std::move(value);
    return;
  }
  // An exact match has already returned, so this looks for another spelling. The loop must stop
  // after erase, which invalidates the iterator.
  for (auto it = extra_.begin(); it != extra_.end(); ++it) {
    if (EqualFoldKey(it.key(), key)) {
      extra_.erase(it);
      break;
    }
  }
  extra_[std::string(key)] = std::move(value);
}

const Json* Header::Extra(std::string_view key) const {
  return FindMember(extra_, key);
}

Json Header::Serialize() const {
  Json out = Json::object();
  out[std::string(kKeyID)] = id_;
  out[std::string(kKeyType)] = type_;
  out[std::string(kKeyTimestamp)] = timestamp_;
  // Cannot overwrite the three fields set above, since Add and FromJson keep their keys out of
  // extra_.
  for (auto it = extra_.begin(); it != extra_.end(); ++it) out[it.key()] = it.value();
  return out;
}

std::optional<Header> Header::FromJson(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  const Json* id = FindMember(object, kKeyID);
  const Json* type = FindMember(object, kKeyType);
  const Json* timestamp = FindMember(object, kKeyTimestamp);
  if (!id || !id->is_string() || !type || !type->is_string() || !timestamp) return std::nullopt;
  std::optional<std::int64_t> seconds = IntegerPart(*timestamp);
  if (!seconds) return std::nullopt;
  Header header(id->get<std::string>(), type->get<std::string>(), *seconds);
  for (auto it = object.begin(); it != object.end(); ++it) {
    // Stored directly rather than through Add, so members keep the spelling they arrived with.
    if (!isFixedKey(it.key())) header.extra_[it.key()] = it.value();
  }
  return header;
}

Message Message::New(std::string type, std::initializer_list<Option> options) {
  Message msg(dcpv4::Header(toolkit::NewUUID(), std::move(type), nowUnixSeconds()));
  // Options run in list order on a message that already has its header, so a later one can
  // override an earlier one.
  for (const Option& option : options) {
    if (option) option(msg);
  }
  return msg;
}

binme::Message Message::Binme() const {
  binme::Message out;
  // A message without a header is sent with JSON null in its place, which FromJson refuses on
  // reading, so it comes back without one.
  out.SetHeader(header_ ? header_->Serialize() : Json(), false);
  out.SetBody(body_, false);
  return out;
}

// Fails only when the framing is malformed. A header that is not JSON, or lacks a valid fixed key,
// still yields a message with its body but no header.
std::optional<Message> CreateMessage(std::span<const std::uint8_t> data) {
  std::optional<binme::Message> bin = binme::CreateMessage(data);
  if (!bin) return std::nullopt;
  Message msg;
  if (const Json* head = std::get_if<Json>(&bin->Header().Content())) {
    msg.header_ = Header::FromJson(*head);
  }
  msg.body_ = bin->Body().Content();
  return msg;
}

Request Request::New(std::string action) {
  // Capturing action by reference works because Message::New runs the option before it returns.
  return Request(dcpv4::Message::New(std::string(kTypeRequest), {[&action](dcpv4::Message& m) {
                                       m.Header()->Add(kKeyAction, std::move(action));
                                     }}));
}

std::string Request::Action() const {
  const auto& header = message_.Header();
  return header ? textOf(header->Extra(kKeyAction)) : std::string();
}

std::string Request::ID() const {
  const auto& header = message_.Header();
  return header ? header->ID() : std::string();
}

// Takes over the request's ID instead of making a new one, so the two can be matched. The error
// code starts at 0, so Success() holds until SetHeader changes it.
Response Response::New(std::string request_id) {
  dcpv4::Header header(std::move(request_id), std::string(kTypeResponse), nowUnixSeconds());
  header.Add(kKeyErrorCode, 0);
  return Response(dcpv4::Message(std::move(header)));
}

std::string Response::ID() const {
  const auto& header = message_.Header();
  return header ? header->ID() : std::string();
}

tavri::Result<std::int64_t> Response::ReturnCode() const {
  const auto& header = message_.Header();
  const Json* code = header ? header->Extra(kKeyErrorCode) : nullptr;
  if (!code) return Error::New("response: no errorCode");
  std::optional<std::int64_t> value = IntegerPart(*code);
  if (!value) return Errorf("response: errorCode of type {} is no integer", code->type_name());
  return *value;
}

// A missing or non-numeric code counts as failure, because ReturnCode then holds an error.
bool Response::Success() const {
  tavri::Result<std::int64_t> code = ReturnCode();
  return code && *code == 0;
}

std::string Response::ErrorMessage() const {
  const auto& header = message_.Header();
  const Json* error = header ? header->Extra(kKeyError) : nullptr;
  if (!error) return {};
  if (error->is_string()) return error->get<std::string>();
  // A list is joined with spaces inside brackets, so ["a", "b"] reads "[a b]"; items that are not
  // strings appear as JSON.
  if (error->is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < error->size(); ++i) {
      if (i > 0) out += ' ';
      const Json& item = (*error)[i];
      out += item.is_string() ? item.get<std::string>() : toolkit::json::Dump(item);
    }
    return out + "]";
  }
  return {};
}

void Response::SetHeader(std::string_view key, Json value) {
  auto& header = message_.Header();
  // A decoded response may have no header, so an empty one is created for the key to go into.
  if (!header) header.emplace();
  header->Add(key, std::move(value));
}

Event Event::New(std::string name, NameKey key) {
  Event event(dcpv4::Message::New(std::string(kTypeEvent)));
  event.message_.Header()->Add(key == NameKey::kName ? kKeyName : kKeyEvent, std::move(name));
  return event;
}

std::string Event::Name() const {
  const auto& header = message_.Header();
  if (!header) return {};
  // kKeyName wins when it holds a string; if it is absent or of another kind, kKeyEvent is tried,
  // matching the two keys New can write.
  if (const Json* name = header->Extra(kKeyName); name && name->is_string()) {
    return name->get<std::string>();
  }
  return textOf(header->Extra(kKeyEvent));
}

}  // namespace tavri::wire::dcpv4
