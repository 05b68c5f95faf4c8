/*
 * Converts between duration text and a signed 64-bit count of nanoseconds. ParseDuration reads the
 * sign, then loops over number and unit pairs, adding each to an unsigned total and applying the
 * sign at the end. FormatDuration also works on the unsigned magnitude, picks the unit by size and
 * puts the sign back last.
 */
#include "toolkit/duration.hpp"

#include <cstdint>
#include <limits>

#include "toolkit/quote.hpp"

namespace tavri {
namespace {

struct Unit {
  std::string_view name;
  std::uint64_t ns;
};
// The name must match in full, so the order of entries does not matter. Both Unicode spellings of
// the micro prefix are accepted; FormatDuration writes the first.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

Error invalid(std::string_view text) { return Errorf("time: invalid duration {}", Quote(text)); }

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" pass as well. Other numbers need a unit.
  if (text == "0") return Duration(0);
  if (text.empty()) return invalid(orig);

  // 2^63, the magnitude of the most negative int64, which is one more than the largest positive
  // value.
  constexpr std::uint64_t kMax = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1;
  std::uint64_t total = 0;
  while (!text.empty()) {
    // Integer part.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Checked before multiplying. The scan goes on after an overflow, but the flag makes the
      // result unusable.
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + std::uint64_t(text[i] - '0');
      ++i;
    }
    bool had_digits = i > 0;
    // Fraction.
    std::uint64_t frac = 0;
    double scale = 1;
    if (i < text.size() && text[i] == '.') {
      ++i;
      std::size_t start = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // Further digits are skipped once another could overflow frac; they are too small to
        // matter.
        if (frac < std::numeric_limits<std::uint64_t>::max() / 10 / 10) {
          frac = frac * 10 + std::uint64_t(text[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      had_digits = had_digits || i > start;
    }
    // ".5s" and "1.s" are valid, but a dot with no digit on either side is not.
    if (!had_digits || overflow) return invalid(orig);
    text.remove_prefix(i);
    // Unit.
    std::size_t u = 0;
    while (u < text.size() && text[u] != '.' && (text[u] < '0' || text[u] > '9')) ++u;
    if (u == 0) return Errorf("time: missing unit in duration {}", Quote(orig));
    std::string_view unit_name = text.substr(0, u);
    text.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const auto& cand : kUnits) {
      if (cand.name == unit_name) unit = &cand;
    }
    if (!unit) return Errorf("time: unknown unit {} in duration {}", Quote(unit_name), Quote(orig));
    // Dividing the limit instead of multiplying first keeps the product below from wrapping.
    if (whole > kMax / unit->ns) return invalid(orig);
    std::uint64_t v = whole * unit->ns;
    // For "1.5h", frac is 5 and scale is 10, so this adds 1,800,000,000,000 ns to the hour. Parts
    // of a nanosecond are cut off.
    if (frac > 0) v += std::uint64_t(double(frac) * (double(unit->ns) / scale));
    total += v;
    if (total > kMax) return invalid(orig);
  }
  // A magnitude of 2^63 fits only with a minus sign.
  if (!neg && total == kMax) return invalid(orig);
  const std::int64_t signed_total = neg ? std::int64_t(0 - total) : std::int64_t(total);
  return Duration(signed_total);
}

std::string FormatDuration(Duration d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Negating as unsigned also works for the most negative value, whose magnitude does not fit in
  // int64.
  std::uint64_t u = neg ? std::uint64_t(0) - std::uint64_t(ns) : std::uint64_t(ns);
  std::string out;
  auto fraction = [](std::uint64_t v, std::uint64_t div, int digits) {
    std::string s = std::to_string(v / div);
    std::uint64_t rem = v % div;
    if (rem) {
      std::string f = std::to_string(rem);
      // Restores leading zeros: 1,050 ns leaves a remainder of 50, padded to "050" and trimmed to
      // "05", giving "1.05µs".
      f.insert(0, std::size_t(digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1'000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    out = fraction(u, 1'000, 3) + "\xC2\xB5s";
  } else if (u < 1'000'000'000) {
    out = fraction(u, 1'000'000, 6) + "ms";
  } else {
    std::uint64_t secs_ns = u % 60'000'000'000;
    std::uint64_t mins = u / 60'000'000'000;
    out = fraction(secs_ns, 1'000'000'000, 9) + "s";
    if (mins > 0) {
      std::uint64_t h = mins / 60;
      // Smaller units stay even when zero, so 90 minutes gives "1h30m0s" and one hour "1h0m0s".
      out = std::to_string(mins % 60) + "m" + out;
      if (h > 0) out = std::to_string(h) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace tavri
