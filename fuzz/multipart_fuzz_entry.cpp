/*
 * Reads one input with several combinations of piece size and buffer size and requires the same
 * result from each. run drives a multipart reader over a PieceSource and records parts and the
 * final error in a Trace; FuzzMultipart splits the input, compares three traces, then puts the
 * body through content type detection. A failed check prints the property and aborts the process.
 */
#include "fuzz/multipart_fuzz_entry.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolkit/mime/sniff.hpp"
#include "toolkit/multipart/reader.hpp"

namespace tavri::fuzz {
namespace {

namespace mp = toolkit::multipart;

void check(bool ok, const char* property) {
  if (ok) return;
  std::fprintf(stderr, "property violated: %s\n", property);
  std::abort();
}

// Hands out at most `piece` bytes per read.
class PieceSource final : public mp::Source {
 public:
  PieceSource(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Once data_ is drained the minimum is 0, so the reader sees an empty read as the end of the
    // input.
    const std::size_t k = std::min({n, piece_, data_.size()});
    std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
  std::size_t piece_;
};

struct Part {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  // Set only when a read returns 0, the end of the part; a part cut short by an error keeps false.
  bool complete = false;
  bool operator==(const Part&) const = default;
};

struct Trace {
  std::vector<Part> parts;
  std::string error;
  bool operator==(const Trace&) const = default;
};

Trace run(std::string_view body, const std::string& boundary, std::size_t piece,
          std::size_t buffer) {
  PieceSource source(body, piece);
  mp::Limits limits;
  // Each run gets the same limits, so an input that exceeds them has to fail alike however it is
  // cut up.
  limits.max_parts = 64;
  limits.max_header_bytes = 1024;
  mp::Reader reader(source, boundary, limits);
  Trace trace;
  std::vector<char> buf(buffer);
  while (true) {
    auto next = reader.NextPart();
    if (!next) {
      trace.error = next.Err().Text();
      break;
    }
    if (!*next) break;
    Part part;
    part.fields = (*next)->fields;
    (void)(*next)->FormName();
    (void)(*next)->FileName();
    while (true) {
      auto n = reader.Read(buf.data(), buf.size());
      if (!n) break;  // the next NextPart reports the same error
      check(*n <= buf.size(), "read within the buffer");
      if (*n == 0) {
        part.complete = true;
        break;
      }
      part.body.append(buf.data(), *n);
    }
    // What a failing part delivered before the failure depends on buffering.
    if (!part.complete) part.body.clear();
    trace.parts.push_back(std::move(part));
  }
  // Errors stay.
  if (!trace.error.empty()) check(reader.NextPart().Err().Text() == trace.error, "sticky error");
  return trace;
}

}  // namespace

void FuzzMultipart(std::span<const std::uint8_t> data) {
  const std::string_view input(reinterpret_cast<const char*>(data.data()), data.size());
  const std::size_t eol = input.find('\n');
  // Without a newline eol is npos, so the whole input becomes the content type and the body is
  // empty.
  const std::string_view content_type = input.substr(0, eol);
  const std::string_view body = eol == std::string_view::npos ? "" : input.substr(eol + 1);

  (void)mp::ParseMediaType(content_type);
  auto boundary = mp::FormBoundary(content_type);
  // A first line that yields no boundary still lets the body be read, with this fixed one.
  const std::string b = boundary ? *boundary : "xYzZY";

  // The + 1 keeps the piece size above zero for an empty body, while a full body can still arrive
  // in one read.
  const Trace whole = run(body, b, body.size() + 1, 64 * 1024);
  check(whole == run(body, b, 1, 1), "one byte at a time reads the same parts");
  check(whole == run(body, b, 7, 3), "odd pieces read the same parts");

  const std::string type = toolkit::mime::DetectContentType(body);
  check(!type.empty(), "a content type");
  check(type == toolkit::mime::DetectContentType(body.substr(0, toolkit::mime::kSniffLen)),
        "only the first 512 bytes count");
}

}  // namespace tavri::fuzz
