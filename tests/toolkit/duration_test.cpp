/*
 * Checks parsing and formatting of durations in Go's syntax, including the exact error texts.
 * Parsed values are compared as tick counts, so equal lengths in different units match: "1h30m"
 * and "1.5h" both equal 90 minutes.
 */
#include "toolkit/duration.hpp"

#include <gtest/gtest.h>

namespace tavri {
namespace {

using namespace std::chrono_literals;

TEST(Duration, ParsesGoSyntax) {
  const std::pair<const char*, Duration> cases[] = {
      {"0", 0ns},          {"5s", 5s},           {"1h30m", 90min},     {"1.5h", 90min},
      {"300ms", 300ms},    {"-2m45s", -165s},    {"+1s", 1s},          {"1us", 1us},
      {"1\xC2\xB5s", 1us}, {"2h45m30.5s", 2h + 45min + 30500ms}, {".5s", 500ms}, {"1.s", 1s},
      {"10ns", 10ns},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseDuration(text);
    ASSERT_TRUE(got) << text << ": " << got.Err().Text();
    EXPECT_EQ(got->count(), want.count()) << text;
  }
}

TEST(Duration, RejectsBadText) {
  // A bare number needs a unit unless it is "0", and a unit or a dot needs a digit beside it. The
  // long value is above the signed 64-bit maximum of 9223372036854775807, so it is refused and not
  // wrapped.
  const std::pair<const char*, const char*> cases[] = {
      {"", "time: invalid duration \"\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"h", "time: invalid duration \"h\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"9999999999999999999h", "time: invalid duration \"9999999999999999999h\""},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseDuration(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.Err().Text(), want);
  }
}

TEST(Duration, Formats) {
  EXPECT_EQ(FormatDuration(0s), "0s");
  // Smaller units are written out even when zero, once a larger one is present.
  EXPECT_EQ(FormatDuration(90min), "1h30m0s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(-3ms), "-3ms");
  EXPECT_EQ(FormatDuration(2us), "2\xC2\xB5s");
}

}  // namespace
}  // namespace tavri
