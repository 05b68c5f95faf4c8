#pragma once
// Parsing JSON that arrives from the network.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "toolkit/json.hpp"

namespace tavri::wire {

using Json = nlohmann::ordered_json;

// The one nesting bound of the service (the HTTP bodies use it too).
inline constexpr std::size_t kMaxJsonDepth = toolkit::json::kMaxDepth;

// True when no array or object in `text` nests deeper than `max_depth`. Only
// brackets outside strings count; the text need not be valid JSON.
inline bool JsonDepthWithin(std::string_view text, std::size_t max_depth = kMaxJsonDepth) {
  return toolkit::json::DepthWithin(text, max_depth);
}

// The parsed document, or nullopt for invalid JSON (including invalid UTF-8)
// or a document nested deeper than kMaxJsonDepth. Never throws.
std::optional<Json> ParseJson(std::string_view text);

// Compares JSON member names the way readers match them: ASCII letters
// without regard to case.
bool EqualFoldKey(std::string_view a, std::string_view b);

// The member of `object` named `key`: an exact match first, else the first
// match without regard to case. nullptr when absent or `object` is no object.
const Json* FindMember(const Json& object, std::string_view key);

}  // namespace tavri::wire
