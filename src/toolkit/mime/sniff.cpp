/*
 * Guesses a content type from the leading bytes by running a fixed chain of tests in which the
 * first hit decides. Markup is tried first, with leading blanks skipped; then the signature table,
 * the MP4 box check and the late table are matched at offset 0. Only when nothing has matched does
 * a scan for binary bytes choose between plain text and a generic binary type. The helpers work on
 * views of the caller's buffer and keep no state between calls.
 */
#include "toolkit/mime/sniff.hpp"

#include <array>
#include <cstdint>

namespace tavri::toolkit::mime {
namespace {

bool isWhitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

std::string_view skipWhitespace(std::string_view d) {
  std::size_t i = 0;
  while (i < d.size() && isWhitespace(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// A pattern with a mask: byte i matches when (data[i] & mask[i]) == pattern[i].
// An empty mask compares exactly.
struct Masked {
  // Table entries use the sv suffix, which keeps the full length; a plain C string would end at
  // the first zero byte inside a pattern.
  std::string_view pattern;
  // When not empty it must be at least as long as pattern, because matchMasked indexes both with
  // the same i.
  std::string_view mask;
  const char* type;
};

bool matchMasked(std::string_view d, std::string_view pattern, std::string_view mask) {
  if (d.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A zero mask byte makes the position a wildcard if the pattern byte there is zero too: in the
    // RIFF entries bytes 4 to 7 become 0 whatever the data holds.
    const auto m = mask.empty() ? 0xFF : static_cast<unsigned char>(mask[i]);
    if ((static_cast<unsigned char>(d[i]) & m) != static_cast<unsigned char>(pattern[i]))
      return false;
  }
  return true;
}

// HTML tags that open a document; letters compare without regard to case and
// the tag must end with a blank or ">".
constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

bool matchHtml(std::string_view d) {
  d = skipWhitespace(d);
  for (std::string_view tag : kHtmlTags) {
    if (d.size() < tag.size() + 1) continue;
    bool ok = true;
    for (std::size_t i = 0; i < tag.size() && ok; ++i) {
      unsigned char c = static_cast<unsigned char>(d[i]);
      // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). Only positions where the tag has a
      // letter are folded, so '<', '!' and digits compare exactly.
      if (tag[i] >= 'A' && tag[i] <= 'Z') c &= 0xDF;
      ok = c == static_cast<unsigned char>(tag[i]);
    }
    const char end = d[tag.size()];
    // A prefix hit is not enough: "<BODY>" passes "<B", but the next byte is 'O', so the loop goes
    // on until "<BODY" matches.
    if (ok && (end == ' ' || end == '>')) return true;
  }
  return false;
}

using namespace std::string_view_literals;

// Exact and masked signatures, in the order the standard tries them.
const Masked kSignatures[] = {
    {"%PDF-"sv, ""sv, "application/pdf"},
    {"%!PS-Adobe-"sv, ""sv, "application/postscript"},
    {"\xFE\xFF"sv, ""sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, ""sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, ""sv, "text/plain; charset=utf-8"},
    // Images.
    {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"},
    {"BM"sv, ""sv, "image/bmp"},
    {"GIF87a"sv, ""sv, "image/gif"},
    {"GIF89a"sv, ""sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, "image/png"},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"},
    // Audio and video (MP4 below).
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, ""sv, "audio/mpeg"},
    {"OggS\x00"sv, ""sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
};

// Kept apart from kSignatures because matchMp4 runs between the two tables.
const Masked kLateSignatures[] = {
    {"\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"},
    // Fonts.
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, ""sv, "font/ttf"},
    {"OTTO"sv, ""sv, "font/otf"},
    {"ttcf"sv, ""sv, "font/collection"},
    {"wOFF"sv, ""sv, "font/woff"},
    {"wOF2"sv, ""sv, "font/woff2"},
    // Archives.
    {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"},
    {"PK\x03\x04"sv, ""sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, ""sv, "application/x-rar-compressed"},
};

// Needs four bytes from at onwards. Going through unsigned char keeps bytes from 0x80 up from
// being sign-extended. The bytes 00 00 00 18 give 24.
std::uint32_t bigEndian32(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool matchMp4(std::string_view d) {
  if (d.size() < 12) return false;
  const std::uint32_t box = bigEndian32(d, 0);
  // The box has to lie whole within the sniffed bytes, so one longer than 512 is refused even if
  // the data goes on.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Brands are four bytes long and three are compared, so "mp41" and "mp42" both count. Offset 12
  // holds the minor version and is skipped: a box of 24 bytes is searched at 16 and 20.
  for (std::size_t at = 16; at < box && at + 3 <= d.size(); at += 4) {
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are the control bytes below 0x20
// that still pass as text.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  // substr clamps to the size, so short data is taken whole. Empty data fails each test and ends
  // as plain text.
  const std::string_view d = data.substr(0, kSniffLen);
  if (matchHtml(d)) return "text/html; charset=utf-8";
  if (matchMasked(skipWhitespace(d), "<?xml", "")) return "text/xml; charset=utf-8";
  for (const Masked& s : kSignatures) {
    if (matchMasked(d, s.pattern, s.mask)) return s.type;
  }
  if (matchMp4(d)) return "video/mp4";
  for (const Masked& s : kLateSignatures) {
    if (matchMasked(d, s.pattern, s.mask)) return s.type;
  }
  for (char c : d) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace tavri::toolkit::mime
