/*
 * Converts between bytes and Base64 text with one encoder and one decoder, each driven by an
 * alphabet and a padding flag. The standard form writes padding and requires it, while the URL
 * form omits it and rejects "=". Decoding is all or nothing: bad input gives nullopt, never
 * partial bytes.
 */
#include "toolkit/base64.hpp"

#include <array>
#include <cstdint>

namespace tavri::toolkit {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters, which is slightly more than the
  // unpadded form needs.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indices: "Man" gives 19, 22, 5 and 46, hence
    // "TWFu".
    std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits: "M" becomes "TQ", plus "==" when padded.
    std::uint32_t v = std::uint8_t(in[i]) << 16;
    if (rest == 2) v |= std::uint8_t(in[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::string> decode(std::string_view in, std::string_view alphabet, bool padded) {
  std::array<int, 256> value{};
  value.fill(-1);
  for (std::size_t k = 0; k < alphabet.size(); ++k) value[std::uint8_t(alphabet[k])] = int(k);

  if (padded) {
    if (in.size() % 4 != 0) return std::nullopt;
    // At most two fill characters are removed, so a third one fails the alphabet lookup.
    std::size_t fill = 0;
    while (fill < 2 && fill < in.size() && in[in.size() - 1 - fill] == '=') ++fill;
    in.remove_suffix(fill);
  }
  // A single left-over character carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = value[std::uint8_t(c)];
    if (v < 0) return std::nullopt;
    // At most 12 low bits are still needed here, so older bits shifted out of the top do no harm.
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  // Left-over bits must be zero, so every text has one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::string Base64UrlEncode(std::string_view bytes) { return encode(bytes, kUrl, false); }
std::optional<std::string> Base64Decode(std::string_view text) { return decode(text, kStd, true); }
std::optional<std::string> Base64UrlDecode(std::string_view text) { return decode(text, kUrl, false); }

}  // namespace tavri::toolkit
