/*
 * Checks that Parse finds the first run of three dot-separated numbers anywhere in a text and
 * returns just that run, or fails with ErrInvalidFW and the input in the message.
 */
#include "wire/firmware_version.hpp"

#include <gtest/gtest.h>

namespace tavri::wire::fwparser {
namespace {

TEST(FirmwareVersion, Normalises) {
  const std::pair<std::string, std::string> cases[] = {
      {"4.1.13", "4.1.13"},
      {"v4.1.13", "4.1.13"},
      {"4.1.13-0", "4.1.13"},
      {"v4.1.13-0", "4.1.13"},
      {"4.1.13-1", "4.1.13"},
      {"4.1.13-05", "4.1.13"},
      {"TPL.v4.1.13.2047+abc", "4.1.13"},
      {"fw-4.1.13 (build 9)", "4.1.13"},
      {"vv4.1.13", "4.1.13"},
      {"1.2.3.4.5", "1.2.3"},
      {"99.4.1.13", "99.4.1"},
      {"x1.2.y3.4.5.6", "3.4.5"},
      {"007.010.0000", "007.010.0000"},
  };
  for (const auto& [input, want] : cases) {
    Result<std::string> got = Parse(input);
    ASSERT_TRUE(got) << input << ": " << got.Err().Text();
    EXPECT_EQ(*got, want) << input;
  }
}

TEST(FirmwareVersion, RefusesTextWithoutThreeNumbers) {
  // The very long digit run checks that size alone causes no trouble.
  const std::string cases[] = {
      "4.1", "", "v", "4..1.13", "4.1.", ".4.1", "4-1-13", "v1.2", std::string(100000, '1') + ".2"};
  for (const std::string& input : cases) {
    Result<std::string> got = Parse(input);
    ASSERT_FALSE(got) << input;
    EXPECT_TRUE(Is(got.Err(), ErrInvalidFW));
    EXPECT_EQ(got.Err().Text(), "non-parseable fw string: " + input);
  }
}

}  // namespace
}  // namespace tavri::wire::fwparser
