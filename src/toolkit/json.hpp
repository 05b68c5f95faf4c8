#pragma once
// JSON as this service writes and accepts it: one nesting bound for every
// document that arrives from outside, and one way to serialise that never
// fails on text that is not UTF-8.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tavri::toolkit::json {

// Deeper documents are refused before parsing: every consumer of a parsed
// value (dump, compare, copy) recurses once per level, and no peer nests
// this far.
inline constexpr std::size_t kMaxDepth = 256;

// True when no array or object in `text` nests deeper than `max_depth`. Only
// brackets outside strings count; the text need not be valid JSON.
bool DepthWithin(std::string_view text, std::size_t max_depth = kMaxDepth);

// Compact JSON. A string that is not valid UTF-8 (a device name in Latin-1,
// say) is written with U+FFFD in place of each bad sequence instead of
// failing the whole document.
std::string Dump(const nlohmann::json& value);
std::string Dump(const nlohmann::ordered_json& value);

// `text` with each invalid UTF-8 sequence replaced by U+FFFD, exactly as Dump
// writes it inside a string; valid text comes back unchanged.
std::string ReplaceInvalidUtf8(std::string_view text);

}  // namespace tavri::toolkit::json
