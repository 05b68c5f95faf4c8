#pragma once
// Content-type sniffing by the WHATWG MIME Sniffing Standard's rules for an
// unknown type (HTML, XML and PDF included), over at most the first 512 bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace tavri::toolkit::mime {

// How many leading bytes the sniffer considers.
inline constexpr std::size_t kSniffLen = 512;

// The content type of the data: a known signature's type, "text/plain;
// charset=utf-8" when no binary byte occurs, else "application/octet-stream".
// Zero bytes are binary, so a short text in a zero-filled buffer is binary.
std::string DetectContentType(std::string_view data);

}  // namespace tavri::toolkit::mime
