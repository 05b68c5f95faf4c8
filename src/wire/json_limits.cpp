/*
 * Parses JSON text under a nesting bound and looks up object members by name, preferring exact
 * spelling over a match that ignores ASCII case.
 */
#include "wire/json_limits.hpp"

namespace tavri::wire {

std::optional<Json> ParseJson(std::string_view text) {
  // Depth is measured on the raw text, so a document nested too deeply is refused before any of it
  // is built.
  if (!JsonDepthWithin(text)) return std::nullopt;
  try {
    Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
  } catch (const std::exception&) {
    // Only allocation failures can get here.
    return std::nullopt;
  }
}

bool EqualFoldKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const Json* FindMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Json* folded = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) return &it.value();
    // The scan goes on after a folded match because an exact one may follow: "id" in
    // {"ID":1,"id":2} finds 2.
    if (!folded && EqualFoldKey(it.key(), key)) folded = &it.value();
  }
  return folded;
}

}  // namespace tavri::wire
