/*
 * Encodes and decodes fixed vectors in the standard and URL alphabets and checks that malformed
 * texts are refused.
 */
#include "toolkit/base64.hpp"

#include <gtest/gtest.h>

namespace tavri::toolkit {
namespace {

TEST(Base64, EncodesTheRfcVectorsInBothAlphabets) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(Base64Encode(plain), coded);
    EXPECT_EQ(Base64Decode(coded), plain);
    std::string url = coded;
    while (!url.empty() && url.back() == '=') url.pop_back();
    EXPECT_EQ(Base64UrlEncode(plain), url);
    EXPECT_EQ(Base64UrlDecode(url), plain);
  }
  // The bits 111110 111111 1111, the last group padded to 111100, give 62, 63 and 60; the first
  // two are where the alphabets differ.
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
}

TEST(Base64, RefusesTextsWithoutOneDecoding) {
  // "Zh==" has the right length but h is 33, binary 100001, and the four low bits left over after
  // one byte must be zero.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zh==", "-_8="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  for (const char* bad : {"Zg==", "+/8", "Z", "Zh"}) EXPECT_FALSE(Base64UrlDecode(bad)) << bad;
}

}  // namespace
}  // namespace tavri::toolkit
