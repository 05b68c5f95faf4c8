/*
 * Checks JSON redaction against whole output strings, so the masked values and the sorted member
 * order are compared together, and expects one fixed message for input that is not a JSON object.
 */
#include "toolkit/log/redact.hpp"

#include <gtest/gtest.h>

namespace tavri::toolkit {
namespace {

TEST(Redact, MasksNestedKeysAndSortsMembers) {
  EXPECT_EQ(Redact(R"({"user":"bob","Password":"x","list":[{"token":"t","n":1}]})"),
            R"({"Password":"REDACTED","list":[{"n":1,"token":"REDACTED"}],"user":"bob"})");
  // A value under a matching key is replaced whole, whether object, array or string.
  EXPECT_EQ(Redact(R"({" Key ":{"a":1},"deep":[[{"secret":[1]}]],"Authorization":"Bearer z"})"),
            R"({" Key ":"REDACTED","Authorization":"REDACTED","deep":[[{"secret":"REDACTED"}]]})");
}

TEST(Redact, NonObjectsAreWithheld) {
  for (const char* in : {"", "[1,2]", "not json", "\"text\"", "42", "{\"a\":"}) {
    EXPECT_EQ(Redact(std::string_view(in)), "sensitive data redacted") << in;
  }
  // Deep unclosed nesting must end in the same refusal, not exhaust the stack.
  EXPECT_EQ(Redact(std::string(100000, '[')), "sensitive data redacted");
  EXPECT_EQ(RedactValue(nlohmann::json::array()), "sensitive data redacted");
  EXPECT_EQ(RedactValue(nlohmann::json{{"pw", 1}}), R"({"pw":"REDACTED"})");
}

TEST(Redact, Options) {
  RedactOptions extra;
  extra.extra_keys = {"ssid"};
  EXPECT_EQ(Redact(R"({"ssid":"n","psk":"p"})", extra), R"({"psk":"REDACTED","ssid":"REDACTED"})");
  RedactOptions only;
  // replace_keys takes the place of the default keys: "psk", masked with extra_keys above, stays
  // readable here.
  only.replace_keys = std::set<std::string>{"ssid"};
  EXPECT_EQ(Redact(R"({"ssid":"n","psk":"p"})", only), R"({"psk":"p","ssid":"REDACTED"})");
  EXPECT_EQ(DefaultRedactKeys().size(), 26u) << "the 22 keys plus the four header and device credentials";
}

}  // namespace
}  // namespace tavri::toolkit
