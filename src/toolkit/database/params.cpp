/*
 * Builds the two parameter values that need more than a plain conversion: hex digits for bytes and
 * quoted elements for string arrays.
 */
#include "toolkit/database/params.hpp"

namespace tavri::toolkit::database {

Param Bytea(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

Param TextArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    // Each element is quoted, so an empty string, a comma or the word NULL stays plain text.
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace tavri::toolkit::database
