// Autolink tokens: the sealed application id, and the cache that hands the
// full token back for its key, for its device, within its lifetime.
#include "framework/adoption/tokens.hpp"

#include <gtest/gtest.h>

#include "peers.hpp"
#include "toolkit/base64.hpp"

namespace tavri::framework::adoption {
namespace {

using namespace std::chrono_literals;
using test::kAppId;
using test::kOtherAppId;

TEST(AesToken, SealsTheApplicationIdUnderItself) {
  auto token = aesEncrypt(kAppId, kAppId);
  ASSERT_TRUE(token) << token.Err();
  // 12-byte nonce + 36-byte text + 16-byte tag = 64 bytes, 88 base64 characters.
  EXPECT_EQ(token->size(), 88u);
  EXPECT_TRUE(toolkit::Base64Decode(*token));
  auto again = aesEncrypt(kAppId, kAppId);
  EXPECT_NE(*token, *again) << "each token draws its own nonce";

  auto plain = aesDecrypt(*token, kAppId);
  ASSERT_TRUE(plain) << plain.Err();
  EXPECT_EQ(*plain, kAppId);

  // Another console's application id does not open it.
  auto other = aesDecrypt(*token, kOtherAppId);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.Err().Text(), "message authentication failed");
}

TEST(AesToken, RefusesShortKeysAndBrokenTokens) {
  const std::string short_key(31, 'k');
  EXPECT_EQ(aesEncrypt("x", short_key).Err().Text(), "key must be >= 32 bytes");
  auto token = aesEncrypt("x", kAppId);
  EXPECT_EQ(aesDecrypt(*token, short_key).Err().Text(), "key must be >= 32 bytes");
  // Only the first 32 bytes of a longer key count.
  EXPECT_EQ(*aesDecrypt(*token, std::string(kAppId).substr(0, 32) + "whatever"), "x");

  EXPECT_EQ(aesDecrypt(toolkit::Base64Encode("elevenbytes"), kAppId).Err().Text(),
            "decrypt failed");
  EXPECT_FALSE(aesDecrypt("not base64!", kAppId));
  std::string altered = *token;
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(aesDecrypt(altered, kAppId));
}

TEST(Tokens, KeyIsValidForItsDeviceWithinItsLifetime) {
  toolkit::ManualClock clock;
  Tokens tokens({.lifetime = 60s, .clock = &clock});
  const std::string token = *aesEncrypt(kAppId, kAppId);
  const std::string key = tokens.Insert(token, "AABBCCDDEEFF");
  EXPECT_EQ(key, token.substr(0, 32));

  struct Case {
    const char* what;
    std::string key;
    std::string mac;
    Error want;  // empty: the full token comes back
  };
  const std::vector<Case> cases = {
      {"31 characters", key.substr(0, 31), "AABBCCDDEEFF", ErrInvalidToken},
      {"33 characters", key + "A", "AABBCCDDEEFF", ErrInvalidToken},
      {"never issued", std::string(32, 'Z'), "AABBCCDDEEFF", ErrTokenNotFound},
      {"issued", key, "AABBCCDDEEFF", {}},
      {"issued, used again", key, "AABBCCDDEEFF", {}},
      {"same MAC, other spelling", key, "aa:bb:cc:dd:ee:ff", {}},
      {"another device", key, "AABBCCDDEE00", ErrTokenDeviceMismatch},
      {"no device", key, "", ErrTokenDeviceMismatch},
  };
  for (const auto& c : cases) {
    auto got = tokens.Retrieve(c.key, c.mac);
    if (!c.want) {
      ASSERT_TRUE(got) << c.what << ": " << got.Err();
      EXPECT_EQ(*got, token) << c.what;
    } else {
      EXPECT_TRUE(Is(got.Err(), c.want)) << c.what << ": " << got.Err();
    }
  }
  EXPECT_EQ(tokens.Retrieve(key.substr(1), "AABBCCDDEEFF").Err().Text(), "token format is invalid");

  clock.Advance(59s);
  EXPECT_TRUE(tokens.Retrieve(key, "AABBCCDDEEFF"));
  clock.Advance(2s);
  auto expired = tokens.Retrieve(key, "AABBCCDDEEFF");
  EXPECT_EQ(expired.Err().Text(), "token not found in cache");

  // A later insert sweeps the expired entry; the new one stands on its own.
  const std::string token2 = *aesEncrypt(kAppId, kAppId);
  const std::string key2 = tokens.Insert(token2, "112233445566");
  EXPECT_EQ(*tokens.Retrieve(key2, "112233445566"), token2);
  EXPECT_TRUE(Is(tokens.Retrieve(key, "AABBCCDDEEFF").Err(), ErrTokenNotFound));
}

TEST(Tokens, NormalMac) {
  EXPECT_EQ(NormalMac("aa:bb:cc:dd:ee:ff"), "AABBCCDDEEFF");
  EXPECT_EQ(NormalMac("AA-BB-CC-DD-EE-FF"), "AABBCCDDEEFF");
  EXPECT_EQ(NormalMac("AABBCCDDEEF"), "");
  EXPECT_EQ(NormalMac("AABBCCDDEEFG"), "");
  EXPECT_EQ(NormalMac("../../etc/xx"), "");
}

}  // namespace
}  // namespace tavri::framework::adoption
