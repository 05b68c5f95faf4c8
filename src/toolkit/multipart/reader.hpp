#pragma once
// A streaming multipart/form-data reader (RFC 7578 over RFC 2046): parts are
// read one after another from a byte source through a small buffer, so a
// body never needs to be held whole. Everything it keeps is bounded: the
// bytes taken from the source, the header block of a part, the number of parts.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolkit/error.hpp"

namespace tavri::toolkit::multipart {

inline const Error ErrNotMultipart =
    Error::Sentinel("request Content-Type isn't multipart/form-data");
inline const Error ErrNoBoundary = Error::Sentinel("no multipart boundary param in Content-Type");
inline const Error ErrMessageTooLarge = Error::Sentinel("multipart: message too large");
inline const Error ErrMalformed = Error::Sentinel("multipart: malformed body");

// Where the body comes from.
class Source {
 public:
  virtual ~Source() = default;
  // Up to n bytes into buf; 0 only at the end of the body.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// A body already in memory (the server hands whole bodies, bounded by its limit).
class StringSource final : public Source {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::string_view data_;
};

// A header value's media type and parameters ("form-data; name=\"file\"").
// Type and parameter names are lower-cased; "name*" values in RFC 5987 form
// (utf-8 or us-ascii) are decoded and stored under "name", taking precedence.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
Result<MediaType> ParseMediaType(std::string_view value);

// The boundary of a multipart/form-data Content-Type.
Result<std::string> FormBoundary(std::string_view content_type);

struct PartHeader {
  std::vector<std::pair<std::string, std::string>> fields;  // in arrival order

  // First value of a field, names compared without regard to case ("" when absent).
  std::string Get(std::string_view name) const;
  // The "name" of a form-data Content-Disposition ("" when there is none).
  std::string FormName() const;
  // The "filename" of a form-data Content-Disposition, when it has one.
  std::optional<std::string> FileName() const;
};

struct Limits {
  std::uint64_t max_body = UINT64_MAX;       // bytes taken from the source
  std::size_t max_header_bytes = 16 * 1024;  // one part's header block
  std::size_t max_parts = 1000;
};

class Reader {
 public:
  Reader(Source& source, std::string boundary, Limits limits = {});

  // Moves to the next part, skipping what is left of the current one. No
  // value after the closing delimiter (what follows it is ignored). Errors
  // are sticky: once failed, every later call fails the same way.
  Result<std::optional<PartHeader>> NextPart();
  // Reads the current part's body; 0 at its end.
  Result<std::size_t> Read(char* buf, std::size_t n);

 private:
  enum class State { kStart, kInPart, kAtDelimiter, kDone };
  Error fill();
  Error ensure(std::size_t n);
  Error fail(Error err);
  std::string_view pending() const { return std::string_view(buf_).substr(pos_); }

  Source& source_;
  const std::string dash_boundary_;  // "--" boundary
  const std::string delimiter_;      // CRLF "--" boundary
  const Limits limits_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  std::uint64_t taken_ = 0;
  std::size_t parts_ = 0;
  State state_ = State::kStart;
  Error err_;
};

}  // namespace tavri::toolkit::multipart
