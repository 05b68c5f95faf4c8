/*
 * Checks that wrapping an error keeps both its text and its identity, and that Result carries
 * either a value or an error. Identity runs one way, from the wrapper to what it wraps.
 */
#include "toolkit/error.hpp"

#include <gtest/gtest.h>

namespace tavri {
namespace {

const Error kNotExists = Error::Sentinel("not exists");

TEST(Error, WrapKeepsIdentityAndText) {
  Error inner = Errorf("loading key: {}", kNotExists);
  Error outer = Errorf("init auth: {}", inner);
  EXPECT_EQ(outer.Text(), "init auth: loading key: not exists");
  EXPECT_TRUE(Is(outer, kNotExists));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(inner, outer));
  EXPECT_FALSE(Is(Error::New("not exists"), kNotExists)) << "same text is not the same error";
  EXPECT_EQ(outer.Unwrap().Text(), inner.Text());
}

TEST(Error, NoErrorAndResult) {
  Error none;
  EXPECT_FALSE(none);
  // No error matches no error, so Is can also be asked about success.
  EXPECT_TRUE(Is(none, Error()));
  EXPECT_EQ(fmt::format("{}", none), "<nil>");

  Result<int> ok = 7;
  Result<int> bad = Errorf("step: {}", kNotExists);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  EXPECT_FALSE(ok.Err());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.Err(), kNotExists));
  EXPECT_EQ(Errorf("n={} s={}", 3, "x").Text(), "n=3 s=x");
}

}  // namespace
}  // namespace tavri
