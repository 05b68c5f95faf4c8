#include "wire/firmware_version.hpp"

namespace tavri::wire::fwparser {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// End of the run of digits starting at `pos` (== pos when there is none).
std::size_t digitsEnd(std::string_view s, std::size_t pos) {
  while (pos < s.size() && isDigit(s[pos])) ++pos;
  return pos;
}

// Leftmost-first search for v?([0-9]+)\.([0-9]+)\.([0-9]+)(-0)? without a
// backtracking regex engine: digit runs are greedy and the separators are no
// digits, so each attempt is a single forward scan.
std::string_view findVersion(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t pos = start;
    if (s[pos] == 'v') ++pos;
    const std::size_t first = digitsEnd(s, pos);
    if (first == pos) {
      ++start;
      continue;
    }
    std::size_t end = first;
    bool ok = true;
    for (int group = 0; group < 2 && ok; ++group) {
      if (end < s.size() && s[end] == '.' && digitsEnd(s, end + 1) > end + 1) {
        end = digitsEnd(s, end + 1);
      } else {
        ok = false;
      }
    }
    if (ok) {
      if (s.substr(end, 2) == "-0") end += 2;
      return s.substr(start, end - start);
    }
    // Any start inside the first digit run fails at the same place.
    start = first;
  }
  return {};
}

}  // namespace

Result<std::string> Parse(std::string_view version) {
  std::string_view match = findVersion(version);
  if (match.empty()) return Errorf("{}: {}", ErrInvalidFW, version);
  if (match.front() == 'v') match.remove_prefix(1);
  if (match.ends_with("-0")) match.remove_suffix(2);
  return std::string(match);
}

}  // namespace tavri::wire::fwparser
