#pragma once
// Go-style durations: "1h30m", "5s", "1.5h", "300ms", "-2m45s".
#include <chrono>
#include <string>
#include <string_view>

#include "toolkit/error.hpp"

namespace tavri {

using Duration = std::chrono::nanoseconds;

// Parses a duration: an optional sign and a sequence of decimal numbers, each
// with an optional fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h").
// "0" alone is allowed without a unit.
Result<Duration> ParseDuration(std::string_view text);

// The inverse of ParseDuration, in the shortest form ("1h30m0s", "1.5s", "0s").
std::string FormatDuration(Duration d);

}  // namespace tavri
