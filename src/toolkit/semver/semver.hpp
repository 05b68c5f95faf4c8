#pragma once
// Semantic versions read leniently ("v1.2" is 1.2.0), ordered by semantic
// versioning precedence, and the range constraints release selection uses:
// comparisons joined by "," (and) and "||" (or), tilde and caret ranges and
// wildcards. A version with a pre-release satisfies an alternative only when
// that alternative itself names a pre-release, so "< 2.0.0" never picks a beta.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/error.hpp"

namespace tavri::toolkit::semver {

inline const Error ErrInvalidSemVer = Error::Sentinel("invalid semantic version");
inline const Error ErrInvalidConstraint = Error::Sentinel("improper constraint");

class Version {
 public:
  Version() = default;
  Version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch,
          std::string prerelease = {}, std::string metadata = {});

  // An optional leading "v", one to three dot-separated numbers (missing
  // parts are 0), then "-pre.release" and "+build" parts.
  static Result<Version> Parse(std::string_view text);

  std::uint64_t Major() const { return major_; }
  std::uint64_t Minor() const { return minor_; }
  std::uint64_t Patch() const { return patch_; }
  const std::string& Prerelease() const { return prerelease_; }
  const std::string& Metadata() const { return metadata_; }

  // "major.minor.patch[-pre][+build]", without a "v".
  std::string String() const;

  // Precedence: build metadata does not count.
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }

 private:
  std::uint64_t major_ = 0, minor_ = 0, patch_ = 0;
  std::string prerelease_;
  std::string metadata_;
};

class Constraints {
 public:
  // An empty text (or "*") admits every release version.
  static Result<Constraints> Parse(std::string_view text);

  bool Check(const Version& v) const;
  // Check with the reasons of a refusal, one per failed comparison, such as
  // "1.0.0 is less than 1.2.0". Empty when the version satisfies.
  std::vector<std::string> Validate(const Version& v) const;

  const std::string& String() const { return original_; }

  // One comparison after wildcards and ranges were resolved.
  struct Term {
    enum class Op { kEq, kNe, kGt, kGe, kLt, kLe, kOutside };
    Op op = Op::kGe;
    Version v;
    Version upper;     // kOutside: v <= x < upper is refused
    std::string text;  // as written, for reasons
  };
  struct Group {
    std::vector<Term> terms;
    bool names_prerelease = false;
  };

 private:
  std::vector<Group> groups_;  // or-ed; each group's terms and-ed
  std::string original_;
};

// The reasons of a refusal the way "%q" shows a list of texts: ["a" "b"].
std::string QuoteReasons(const std::vector<std::string>& reasons);

}  // namespace tavri::toolkit::semver
