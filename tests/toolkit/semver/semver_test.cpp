/*
 * Runs tables of inputs through version parsing, precedence and constraint matching. Parsing
 * yields either a value or an error, so the tests assert success before they dereference a result.
 * Refused input must carry the sentinel error of its kind, which lets callers test the kind and
 * not the text. Constraints are asked both for a verdict and for the reasons of a failure, and the
 * two answers have to agree.
 */
#include "toolkit/semver/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavri::toolkit::semver {
namespace {

// String() gives the normalised form, not the input: a leading "v" and leading zeros in the three
// numbers go, and absent parts become 0, so "v2.5" turns into "2.5.0".
TEST(SemverParse, LenientForms) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"1.2.3", "1.2.3"},
      {"v1.2.3", "1.2.3"},
      {"1", "1.0.0"},
      {"v2.5", "2.5.0"},
      {"01.02.03", "1.2.3"},
      {"1.2.3-rc.1", "1.2.3-rc.1"},
      {"1.2.3-0", "1.2.3-0"},
      {"1.2.3+build.7", "1.2.3+build.7"},
      {"1.2.3-beta-2+exp.sha.5114f85", "1.2.3-beta-2+exp.sha.5114f85"},
      {"4.1.13", "4.1.13"},
  };
  for (const auto& c : cases) {
    auto v = Version::Parse(c.in);
    ASSERT_TRUE(v.Ok()) << c.in << ": " << v.Err().Text();
    EXPECT_EQ(v->String(), c.out) << c.in;
  }
}

// Marks where the leniency ends. Only a lower-case "v" may lead, blanks are not trimmed, and a
// leading zero that is fine in "01.02.03" is refused in the numeric pre-release part of
// "1.2.3-01". The 20-digit major number does not fit in 64 bits.
TEST(SemverParse, Refusals) {
  for (const char* in :
       {"", "v", "x", "1.2.3.4", "1..3", "1.2.", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b",
        "1.2.3-a_b", " 1.2.3", "V1.2.3", "1.2.a", "-1.2.3", "99999999999999999999.0.0"}) {
    auto v = Version::Parse(in);
    EXPECT_FALSE(v.Ok()) << in;
    // EXPECT_FALSE does not stop the test, so the error is read only when there is one.
    if (!v.Ok()) {
      EXPECT_TRUE(Is(v.Err(), ErrInvalidSemVer)) << in;
    }
  }
}

TEST(SemverPrecedence, OrderOfTheStandard) {
  // Each one ranks strictly below the next.
  const std::vector<const char*> ordered = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                            "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                            "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                            "1.1.0",       "1.10.0",        "2.0.0",
                                            "10.0.0"};
  // Comparing neighbours is enough for an order that is transitive. Numeric identifiers compare as
  // numbers, so beta.2 ranks below beta.11, and they rank below words, so alpha.1 comes before
  // alpha.beta.
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    auto a = Version::Parse(ordered[i]), b = Version::Parse(ordered[i + 1]);
    ASSERT_TRUE(a.Ok() && b.Ok());
    EXPECT_LT(*a, *b) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(*b, *a);
  }
  EXPECT_EQ(*Version::Parse("1.2.3+a"),
            *Version::Parse("v1.2.3+b"));  // build metadata does not count
  EXPECT_EQ(*Version::Parse("1.2"), *Version::Parse("1.2.0"));
}

// A partial version in a constraint stands for a range, unlike in Version::Parse, where "1.2"
// equals 1.2.0. "1.2" covers 1.2.0 up to but not including 1.3.0, so ">1.2" refuses 1.2.9 and
// "<=1.2" accepts it.
TEST(SemverConstraints, Table) {
  struct Case {
    const char* constraint;
    const char* version;
    bool ok;
  };
  // Whether pre-releases are admitted is settled for each "||" alternative. In ">=1.2.3-alpha,
  // <2.0.0" one comparison naming a pre-release admits 1.5.0-beta for both, while in "<1.0.0-0 ||
  // >=2.0.0" the first alternative does nothing for the second, so 2.0.0-rc.1 fails.
  const std::vector<Case> cases = {
      // plain comparisons
      {"1.2.3", "1.2.3", true},
      {"=1.2.3", "1.2.4", false},
      {"!=1.2.3", "1.2.4", true},
      {"!=1.2.3", "1.2.3", false},
      {">1.2.3", "1.2.4", true},
      {">1.2.3", "1.2.3", false},
      {">=1.2.3", "1.2.3", true},
      {"=>1.2.3", "1.2.2", false},
      {"<1.2.3", "1.2.2", true},
      {"<1.2.3", "1.2.3", false},
      {"<=1.2.3", "1.2.3", true},
      {"=<1.2.3", "1.2.4", false},
      {"> 1.2.3", "2.0.0", true},
      {"v1.2.3", "1.2.3", true},
      // "," is and, "||" is or, blanks separate comparisons too
      {">=1.0.0, <2.0.0", "1.9.9", true},
      {">=1.0.0, <2.0.0", "2.0.0", false},
      {">=1.0.0,<2.0.0", "0.9.0", false},
      {">= 1.0 < 2", "1.5.0", true},
      {">= 1.0 < 2", "2.1.0", false},
      {"<1.0.0 || >=3.0.0", "0.5.0", true},
      {"<1.0.0 || >=3.0.0", "2.0.0", false},
      {"<1.0.0 || >=3.0.0", "3.1.0", true},
      // wildcards and partial versions
      {"*", "7.8.9", true},
      {"", "0.0.1", true},
      {"1.2.x", "1.2.9", true},
      {"1.2.x", "1.3.0", false},
      {"1.2.*", "1.2.0", true},
      {"1.X", "1.9.0", true},
      {"1.x", "2.0.0", false},
      {"1.2", "1.2.5", true},
      {"!=1.2.x", "1.2.5", false},
      {"!=1.2.x", "1.3.0", true},
      {">1.2", "1.2.9", false},
      {">1.2", "1.3.0", true},
      {">1.x", "2.0.0", true},
      {"<1.2", "1.1.9", true},
      {"<1.2", "1.2.0", false},
      {"<=1.2", "1.2.9", true},
      {"<=1.2", "1.3.0", false},
      {">=1.2", "1.2.0", true},
      // tilde: patch-level changes (minor-level when only the major is given)
      {"~1.2.3", "1.2.9", true},
      {"~1.2.3", "1.3.0", false},
      {"~1.2.3", "1.2.2", false},
      {"~>1.2.3", "1.2.4", true},
      {"~1.2", "1.2.0", true},
      {"~1", "1.9.0", true},
      {"~1", "2.0.0", false},
      // caret: changes that do not touch the first non-zero part
      {"^1.2.3", "1.9.0", true},
      {"^1.2.3", "2.0.0", false},
      {"^1.2.3", "1.2.2", false},
      {"^0.2.3", "0.2.9", true},
      {"^0.2.3", "0.3.0", false},
      {"^0.0.3", "0.0.3", true},
      {"^0.0.3", "0.0.4", false},
      {"^0.0", "0.0.9", true},
      {"^0.0", "0.1.0", false},
      {"^0", "0.9.0", true},
      {"^1.x", "1.5.0", true},
      // pre-releases only where the constraint names one
      {">=1.0.0", "1.5.0-beta", false},
      {"<2.0.0", "2.0.0-rc.1", false},
      {"*", "1.0.0-alpha", false},
      {">=1.2.3-alpha", "1.2.3-beta", true},
      {">=1.2.3-alpha, <2.0.0", "1.5.0-beta", true},
      {">=1.2.3-beta", "1.2.3-alpha", false},
      {"<1.0.0 || >=2.0.0-0", "2.0.0-rc.1", true},
      {"<1.0.0-0 || >=2.0.0", "2.0.0-rc.1", false},
      // build metadata is ignored
      {"=1.2.3", "1.2.3+build.5", true},
  };
  for (const auto& c : cases) {
    auto con = Constraints::Parse(c.constraint);
    ASSERT_TRUE(con.Ok()) << c.constraint << ": " << con.Err().Text();
    auto v = Version::Parse(c.version);
    ASSERT_TRUE(v.Ok()) << c.version;
    EXPECT_EQ(con->Check(*v), c.ok) << '"' << c.constraint << "\" with " << c.version;
    // The list of reasons is empty exactly when Check accepts the version.
    EXPECT_EQ(con->Validate(*v).empty(), c.ok) << '"' << c.constraint << "\" with " << c.version;
  }
}

TEST(SemverConstraints, Refusals) {
  // A dangling "||" or "," leaves an empty comparison and is refused, although a wholly empty
  // constraint matches like "*". After a wildcard neither a number nor a pre-release may follow.
  for (const char* in : {"1.2.3 ||", ">=1.0.0,", ", <2", "%1.2.3", ">= ", "1.x.3", "1.2.x-beta",
                         ">=1.2.3-01", "abc", "1.2.3.4", "<> 1.2"}) {
    auto c = Constraints::Parse(in);
    EXPECT_FALSE(c.Ok()) << in;
    if (!c.Ok()) {
      EXPECT_TRUE(Is(c.Err(), ErrInvalidConstraint)) << in << ": " << c.Err().Text();
    }
  }
}

TEST(SemverConstraints, ReasonsNameEveryFailedComparison) {
  auto c = Constraints::Parse(">=1.2.0, <2.0.0");
  ASSERT_TRUE(c.Ok());
  // Only failed comparisons give a reason, worded as the opposite of the operator: 1.0.0 satisfies
  // <2.0.0, so just the lower bound is named.
  EXPECT_EQ(c->Validate(*Version::Parse("1.0.0")),
            std::vector<std::string>{"1.0.0 is less than 1.2.0"});
  EXPECT_EQ(c->Validate(*Version::Parse("2.1.0")),
            std::vector<std::string>{"2.1.0 is greater than or equal to 2.0.0"});
  // The pre-release reason appears once for both comparisons and replaces the remark that the
  // version is below 1.2.0.
  EXPECT_EQ(QuoteReasons(c->Validate(*Version::Parse("1.0.0-rc.1"))),
            "[\"1.0.0-rc.1 is a prerelease version and the constraint is only looking for release "
            "versions\"]");

  // 1.2.x is checked as a range whose upper bound is 1.3.0, which is why a number absent from the
  // constraint turns up in the reason. With no alternative matching, the reasons of both are
  // listed in order.
  auto either = Constraints::Parse("1.2.x || >=3.0.0");
  ASSERT_TRUE(either.Ok());
  EXPECT_EQ(QuoteReasons(either->Validate(*Version::Parse("2.0.0"))),
            "[\"2.0.0 is greater than or equal to 1.3.0\" \"2.0.0 is less than 3.0.0\"]");
  EXPECT_EQ(QuoteReasons({}), "[]");
}

}  // namespace
}  // namespace tavri::toolkit::semver
