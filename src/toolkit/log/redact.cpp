/*
 * Masks the values of sensitive members in a JSON object and writes the object back as text.
 * Redact checks the nesting of the raw text, parses it and passes the document to redactObject,
 * where RedactValue joins with one already parsed. There the key set is built once and walk edits
 * the document in place. Input that is no JSON object yields only the fixed text.
 */
#include "toolkit/log/redact.hpp"

#include "toolkit/json.hpp"

namespace tavri::toolkit {
namespace {

constexpr const char* kRedacted = "sensitive data redacted";

// The set lookup in walk is exact, so names are brought to one form first: " X-Token " becomes
// "x-token".
std::string normalise(std::string_view key) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!key.empty() && blank(key.front())) key.remove_prefix(1);
  while (!key.empty() && blank(key.back())) key.remove_suffix(1);
  std::string out(key);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void walk(nlohmann::json& node, const std::set<std::string>& keys, int depth) {
  // Bounded so hostile nesting cannot exhaust the stack; the parser is bounded too.
  if (depth > 512) return;
  if (node.is_object()) {
    for (auto& [k, v] : node.items()) {
      if (keys.count(normalise(k))) {
        // The whole value goes, so an object or array under a sensitive name is masked without
        // being walked.
        v = "REDACTED";
      } else if (v.is_object() || v.is_array()) {
        walk(v, keys, depth + 1);
      }
    }
  } else if (node.is_array()) {
    for (auto& e : node) {
      if (e.is_object() || e.is_array()) walk(e, keys, depth + 1);
    }
  }
}

// replace_keys is taken as given, so its names must already be trimmed and lower-case to match
// what walk looks up; extra_keys are normalised here and join either set.
std::set<std::string> keySet(const RedactOptions& options) {
  std::set<std::string> keys = options.replace_keys ? *options.replace_keys : DefaultRedactKeys();
  for (const auto& k : options.extra_keys) keys.insert(normalise(k));
  return keys;
}

// Takes its own copy of the document, so the value given to RedactValue is not changed.
std::string redactObject(nlohmann::json doc, const RedactOptions& options) {
  if (!doc.is_object()) return kRedacted;
  walk(doc, keySet(options), 0);
  return json::Dump(doc);
}

// Rejects nesting deeper than the walker goes, before nlohmann recurses into it.
bool tooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so an escaped quote does not end the string. Brackets inside
      // strings must not count as nesting.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // 512 open levels pass; the 513th is refused.
      if (++depth > 512) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

}  // namespace

const std::set<std::string>& DefaultRedactKeys() {
  static const std::set<std::string> keys = {
      "password", "pw", "psk", "key", "token", "secret", "passphrase", "wep", "wpa",
      "signature", "community", "anonymous_device_id", "anonymousdeviceid", "anon_id",
      "anonid", "devicepassword", "creds", "x-csrf-token", "x-expected-csrf-token",
      "x-provided-csrf-token", "cookie", "x-token",
      // Credentials that travel in headers and device settings.
      "authorization", "proxy-authorization", "set-cookie", "ssh_password"};
  return keys;
}

std::string Redact(std::string_view text, const RedactOptions& options) {
  if (tooDeep(text)) return kRedacted;
  // With exceptions off, a syntax error gives a discarded value, tested next.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return kRedacted;
  return redactObject(std::move(doc), options);
}

std::string RedactValue(const nlohmann::json& value, const RedactOptions& options) {
  return redactObject(value, options);
}

}  // namespace tavri::toolkit
