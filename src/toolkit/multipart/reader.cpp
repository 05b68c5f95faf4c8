/*
 * Turns multipart/form-data into parts: it parses media types and parameters in header values and
 * splits the body at its delimiters. A caller takes the boundary from FormBoundary, gives it to a
 * Reader, then alternates NextPart and Read until NextPart yields no value. Source bytes enter
 * buf_ through fill and ensure, and pos_ marks how much of them is consumed. Read stops in front
 * of a delimiter and NextPart steps over it, with state_ recording which of them has the turn. The
 * first failure stays in err_ and answers later calls.
 */
#include "toolkit/multipart/reader.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tavri::toolkit::multipart {
namespace {

constexpr std::size_t kChunk = 32 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool isTSpecial(char c) {
  // strchr also finds the zero that ends its list, so a zero byte has to be excluded by hand or it
  // would count as special.
  return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0';
}

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && !isTSpecial(c);
}

void skipBlanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

std::string_view trimBlanks(std::string_view s) {
  skipBlanks(s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Cuts the longest run of token characters off the front of s. When the first character is not
// one, the result is empty and s is unchanged, which callers treat as a syntax error.
std::string_view consumeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A token or a quoted string; a backslash escapes only a special character,
// so that Windows paths in file names keep their backslashes.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view token = consumeToken(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      out.push_back(s[++i]);
    } else if (c == '\r' || c == '\n') {
      return std::nullopt;
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;  // no closing quote
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// charset'language'percent-encoded, for utf-8 and us-ascii.
std::optional<std::string> decodeExtended(std::string_view v) {
  // In utf-8''na%C3%AFve the quotes are at 5 and 6: the charset is utf-8, the language between
  // them is empty and ignored, and decoding starts at 7.
  const std::size_t a = v.find('\'');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const std::string charset = lower(v.substr(0, a));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (std::size_t i = b + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    // An escape needs two characters after the percent sign; one cut short rejects the whole value
    // instead of being copied as it stands.
    if (i + 2 >= v.size()) return std::nullopt;
    const int hi = hexValue(v[i + 1]), lo = hexValue(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

Result<std::size_t> StringSource::Read(char* buf, std::size_t n) {
  // Once data_ is used up k is 0, which is how a Source signals the end of the body.
  const std::size_t k = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

Result<MediaType> ParseMediaType(std::string_view value) {
  MediaType mt;
  std::string_view rest = value;
  const std::size_t semi = rest.find(';');
  std::string_view type = trimBlanks(rest.substr(0, semi));
  // The semicolon stays in rest because the loop below expects one in front of each parameter.
  rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi);
  {
    std::string_view t = type;
    if (consumeToken(t).empty()) return Error::New("mime: no media type");
    // A lone token without a slash is accepted, since Content-Disposition values such as form-data
    // are parsed here too.
    if (!t.empty()) {
      if (t.front() != '/') return Error::New("mime: expected slash after first token");
      t.remove_prefix(1);
      if (consumeToken(t).empty()) return Error::New("mime: expected token after slash");
      if (!t.empty()) return Error::New("mime: unexpected content after media subtype");
    }
  }
  mt.type = lower(type);
  // Extended values wait here until the whole header is parsed, so that filename* wins over
  // filename whichever of them comes first.
  std::map<std::string, std::string> extended;
  while (true) {
    skipBlanks(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return Error::New("mime: invalid media parameter");
    rest.remove_prefix(1);
    skipBlanks(rest);
    if (rest.empty()) break;  // a trailing ";" is tolerated
    std::string key = lower(consumeToken(rest));
    skipBlanks(rest);
    if (key.empty() || rest.empty() || rest.front() != '=') {
      return Error::New("mime: invalid media parameter");
    }
    rest.remove_prefix(1);
    skipBlanks(rest);
    std::optional<std::string> v = consumeValue(rest);
    if (!v) return Error::New("mime: invalid media parameter");
    // The key keeps its asterisk, so filename and filename* may stand side by side while a second
    // filename is a duplicate.
    auto& into = key.size() > 1 && key.back() == '*' ? extended : mt.params;
    if (!into.emplace(key, std::move(*v)).second) {
      return Error::New("mime: duplicate parameter name");
    }
  }
  for (auto& [key, raw] : extended) {
    // A value that cannot be decoded is dropped without an error, and a plain parameter of the
    // same name then stays in force.
    if (auto decoded = decodeExtended(raw)) {
      mt.params[key.substr(0, key.size() - 1)] = std::move(*decoded);
    }
  }
  return mt;
}

Result<std::string> FormBoundary(std::string_view content_type) {
  auto mt = ParseMediaType(content_type);
  if (!mt || mt->type != "multipart/form-data") return ErrNotMultipart;
  auto it = mt->params.find("boundary");
  if (it == mt->params.end() || it->second.empty()) return ErrNoBoundary;
  // RFC 2046: at most 70 characters.
  if (it->second.size() > 70) return Errorf("{}: boundary longer than 70 characters", ErrMalformed);
  return it->second;
}

std::string PartHeader::Get(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

std::string PartHeader::FormName() const {
  auto mt = ParseMediaType(Get("Content-Disposition"));
  if (!mt || mt->type != "form-data") return "";
  auto it = mt->params.find("name");
  return it == mt->params.end() ? "" : it->second;
}

// Unlike FormName, this tells a missing parameter from an empty one: filename="" gives a value
// that is present but empty.
std::optional<std::string> PartHeader::FileName() const {
  auto mt = ParseMediaType(Get("Content-Disposition"));
  if (!mt || mt->type != "form-data") return std::nullopt;
  auto it = mt->params.find("filename");
  if (it == mt->params.end()) return std::nullopt;
  return it->second;
}

Reader::Reader(Source& source, std::string boundary, Limits limits)
    : source_(source),
      dash_boundary_("--" + boundary),
      delimiter_("\r\n--" + boundary),
      limits_(limits) {}

Error Reader::fail(Error err) {
  err_ = err;
  return err;
}

// Appends at most one chunk to buf_. The buffer may be shifted or reallocated here, so a view
// taken from pending() before the call must be taken again after it.
Error Reader::fill() {
  if (eof_) return {};
  // Drop what was consumed once it is most of the buffer.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const std::size_t old = buf_.size();
  buf_.resize(old + kChunk);
  auto n = source_.Read(buf_.data() + old, kChunk);
  if (!n) {
    buf_.resize(old);
    return fail(n.Err());
  }
  // The buffer was grown by a full chunk, so it is cut back to what arrived; otherwise pending()
  // would show filler as body bytes.
  buf_.resize(old + std::min(*n, kChunk));
  if (*n == 0) eof_ = true;
  taken_ += *n;
  // With max_body at 100, a total of 100 bytes passes and 101 fails, even when the excess only
  // follows the closing delimiter.
  if (taken_ > limits_.max_body) return fail(ErrMessageTooLarge);
  return {};
}

// Success does not promise n bytes: at the end of the source fewer may be pending, and callers
// have to cope with a shorter view.
Error Reader::ensure(std::size_t n) {
  while (pending().size() < n && !eof_) {
    if (Error err = fill()) return err;
  }
  return {};
}

Result<std::optional<PartHeader>> Reader::NextPart() {
  if (err_) return err_;
  if (state_ == State::kDone) return std::optional<PartHeader>();
  if (state_ == State::kInPart) {
    char scratch[4096];
    while (true) {
      // The rest of the part goes through Read, so it counts towards max_body and a truncated part
      // still ends in an error.
      auto n = Read(scratch, sizeof scratch);
      if (!n) return n.Err();
      if (*n == 0) break;
    }
  }

  if (state_ == State::kStart) {
    // The first delimiter may open the body without the line break before it.
    if (Error err = ensure(dash_boundary_.size())) return err;
    if (pending().substr(0, dash_boundary_.size()) == dash_boundary_) {
      pos_ += dash_boundary_.size();
    } else {
      while (true) {  // skip the preamble
        const std::size_t at = pending().find(delimiter_);
        if (at != std::string_view::npos) {
          pos_ += at + delimiter_.size();
          break;
        }
        if (eof_) return fail(Errorf("{}: no boundary found", ErrMalformed));
        // A delimiter may be split between two reads, so all but its last possible beginning is
        // dropped: with a 10-byte delimiter and 100 pending bytes, 91 go and 9 stay.
        if (pending().size() >= delimiter_.size()) pos_ = buf_.size() - (delimiter_.size() - 1);
        if (Error err = fill()) return err;
      }
    }
  } else {  // kAtDelimiter: the body reader stopped in front of it
    pos_ += delimiter_.size();
  }

  if (Error err = ensure(2)) return err;
  // Two dashes right after the delimiter close the body. If the source ended before two bytes
  // came, the loop below reports it.
  if (pending().substr(0, 2) == "--") {
    state_ = State::kDone;
    return std::optional<PartHeader>();
  }
  // Transport padding, then the line break that ends the delimiter line.
  while (true) {
    std::string_view p = pending();
    std::size_t blanks = 0;
    while (blanks < p.size() && (p[blanks] == ' ' || p[blanks] == '\t')) ++blanks;
    if (blanks > limits_.max_header_bytes) return fail(ErrMessageTooLarge);
    if (blanks + 2 <= p.size()) {
      if (p.substr(blanks, 2) != "\r\n")
        return fail(Errorf("{}: bad delimiter line", ErrMalformed));
      pos_ += blanks + 2;
      break;
    }
    if (eof_) return fail(Errorf("{}: unexpected end of body", ErrMalformed));
    if (Error err = fill()) return err;
  }

  if (++parts_ > limits_.max_parts) return fail(Errorf("{}: too many parts", ErrMessageTooLarge));

  std::string_view block;
  while (true) {
    if (Error err = ensure(2)) return err;
    std::string_view p = pending();
    // A part without headers has its blank line at once; block then stays empty and the header
    // gets no fields.
    if (p.substr(0, 2) == "\r\n") {
      pos_ += 2;
      break;
    }
    const std::size_t end = p.find("\r\n\r\n");
    if (end != std::string_view::npos && end + 4 <= limits_.max_header_bytes) {
      // The line break of the last header is kept, so the search for a line end below cannot fail.
      // The view points into buf_, so fill must not run until the block is parsed.
      block = p.substr(0, end + 2);
      pos_ += end + 4;
      break;
    }
    if (end != std::string_view::npos || p.size() > limits_.max_header_bytes) {
      return fail(Errorf("{}: part headers too large", ErrMessageTooLarge));
    }
    if (eof_) return fail(Errorf("{}: unexpected end of part headers", ErrMalformed));
    if (Error err = fill()) return err;
  }

  PartHeader header;
  while (!block.empty()) {
    const std::size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !header.fields.empty()) {
      // An obsolete folded line continues the previous field.
      header.fields.back().second += " ";
      header.fields.back().second += trimBlanks(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    std::string_view name = colon == std::string_view::npos ? "" : line.substr(0, colon);
    // A missing colon also gives an empty name, so the line below that uses colon + 1 is reached
    // only with a real position.
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
      return fail(Errorf("{}: bad header line", ErrMalformed));
    }
    header.fields.emplace_back(std::string(name), std::string(trimBlanks(line.substr(colon + 1))));
  }
  state_ = State::kInPart;
  return std::optional<PartHeader>(std::move(header));
}

// Returns what is at hand, often less than n. A result of 0 also comes when n is 0 or no part is
// open, so a caller looking for the end must ask for at least one byte.
Result<std::size_t> Reader::Read(char* buf, std::size_t n) {
  if (err_) return err_;
  if (state_ != State::kInPart || n == 0) return std::size_t{0};
  while (true) {
    std::string_view p = pending();
    const std::size_t at = p.find(delimiter_);
    if (at == 0) {
      // pos_ stays on the delimiter; NextPart relies on that when it skips delimiter_.size()
      // bytes.
      state_ = State::kAtDelimiter;
      return std::size_t{0};
    }
    // Bytes that cannot be the start of a delimiter are part of the body.
    std::size_t safe = at;
    if (at == std::string_view::npos) {
      // The tail could be the start of a delimiter still arriving, so it is held back: with a
      // 10-byte delimiter and 25 pending bytes, 16 may go out and 9 wait.
      safe = p.size() >= delimiter_.size() ? p.size() - (delimiter_.size() - 1) : 0;
      // With the source at its end no delimiter can follow, so the held bytes are not handed out
      // and the part fails as cut off.
      if (eof_) safe = 0;
    }
    if (safe > 0) {
      const std::size_t k = std::min(safe, n);
      std::memcpy(buf, p.data(), k);
      pos_ += k;
      return k;
    }
    if (eof_) return fail(Errorf("{}: unexpected end of body", ErrMalformed));
    if (Error err = fill()) return err;
  }
}

}  // namespace tavri::toolkit::multipart
