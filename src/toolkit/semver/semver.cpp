/*
 * Parses versions and range constraints and checks one against the other. Constraint text is cut
 * at "||" into groups, and at commas and blanks into comparisons; parsePartial reads the version
 * of each and desugar turns operator and version into plain terms, so checking never meets a
 * wildcard, tilde or caret. Validate tests a version against the groups in order with holds, and
 * reason words each failure. Both parsers share splitParts, validIdentifiers and number, which
 * work on views into the caller's text; what a result keeps is copied into strings.
 */
#include "toolkit/semver/semver.hpp"

#include <charconv>
#include <limits>
#include <optional>

#include "toolkit/quote.hpp"

namespace tavri::toolkit::semver {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isIdentChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool isWildcard(std::string_view s) {
  return s == "x" || s == "X" || s == "*";
}

// Lets only digits through, so a sign or blank gives nullopt, as do an empty string and a value
// past 64 bits. Leading zeros are accepted: "01" is 1.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Gives at least one piece: "" yields one empty piece and "1." yields "1" and "". Callers rely on
// these empty pieces to notice stray separators.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Dot-separated identifiers of a pre-release or build part; numeric
// pre-release identifiers carry no leading zero.
bool validIdentifiers(std::string_view s, bool prerelease) {
  if (s.empty()) return false;
  for (auto id : split(s, '.')) {
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      if (!isIdentChar(c)) return false;
      numeric = numeric && isDigit(c);
    }
    // In a pre-release "01" is refused while "0" and "rc01" pass; build metadata may hold "01"
    // too.
    if (prerelease && numeric && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

// Splits "core[-pre][+build]"; the pre-release starts at the first "-" before any "+".
struct Parts {
  std::string_view core, pre, build;
  bool has_pre = false, has_build = false;
};
// The "+" is cut off first because build metadata may itself contain "-": "1.0.0+a-b" has no
// pre-release. The flags tell "1.0.0-", which the parsers refuse for its empty part, from a plain
// "1.0.0".
Parts splitParts(std::string_view s) {
  Parts p;
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    p.build = s.substr(plus + 1);
    p.has_build = true;
    s = s.substr(0, plus);
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    p.pre = s.substr(dash + 1);
    p.has_pre = true;
    s = s.substr(0, dash);
  }
  p.core = s;
  return p;
}

// Identifiers are compared pair by pair and the first difference decides. Numeric ones compare as
// numbers, so rc.2 is below rc.10, where text order would say the opposite.
std::strong_ordering comparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return std::strong_ordering::equal;
  // A release ranks above its pre-releases.
  if (a.empty()) return std::strong_ordering::greater;
  if (b.empty()) return std::strong_ordering::less;
  const auto as = split(a, '.'), bs = split(b, '.');
  for (std::size_t i = 0; i < as.size() && i < bs.size(); ++i) {
    const auto an = number(as[i]), bn = number(bs[i]);
    if (an && bn) {
      if (*an != *bn) return *an <=> *bn;
    } else if (an) {
      return std::strong_ordering::less;  // numeric identifiers rank below alphanumeric ones
    } else if (bn) {
      return std::strong_ordering::greater;
    } else if (auto c = as[i].compare(bs[i]); c != 0) {
      return c <=> 0;
    }
  }
  // The shared identifiers are all equal, so the longer list ranks higher: alpha is below alpha.1.
  return as.size() <=> bs.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A version as a constraint writes it: "1", "1.2", "1.2.x", "*", "v1.2.3-rc.1".
struct Partial {
  int given = 0;  // concrete numeric parts before the first wildcard or end
  std::uint64_t part[3] = {0, 0, 0};
  std::string pre;
};

// Unlike Version::Parse, this records how many parts were given: "1.2" and "1.2.x" both give 2,
// "*" gives 0. Build metadata must be well formed but is then dropped, as precedence ignores it.
Result<Partial> parsePartial(std::string_view text) {
  const auto bad = [&] { return Errorf("{}: {}", ErrInvalidConstraint, Quote(text)); };
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  const Parts p = splitParts(s);
  if ((p.has_pre && !validIdentifiers(p.pre, true)) ||
      (p.has_build && !validIdentifiers(p.build, false))) {
    return bad();
  }
  const auto fields = split(p.core, '.');
  if (fields.empty() || fields.size() > 3) return bad();
  Partial out;
  bool wild = false;
  for (auto f : fields) {
    if (isWildcard(f)) {
      wild = true;
      continue;
    }
    auto n = number(f);
    if (!n || wild) return bad();  // "1.x.3" names nothing sensible
    out.part[out.given++] = *n;
  }
  if (p.has_pre) {
    // A pre-release needs all three numbers before it, so "1.2-rc" is refused.
    if (out.given != 3) return bad();
    out.pre = std::string(p.pre);
  }
  return out;
}

using Op = Constraints::Term::Op;

// Adds one to the part at index `at` and zeroes the parts after it: 1.2.3 at index 1 gives 1.3.0,
// without any pre-release. Returns nullopt when that part is already at its maximum, since adding
// one would wrap to 0.
std::optional<Version> bumped(const Partial& p, int at) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (p.part[at] == kMax) return std::nullopt;
  std::uint64_t v[3] = {p.part[0], p.part[1], p.part[2]};
  v[at] += 1;
  for (int i = at + 1; i < 3; ++i) v[i] = 0;
  return Version(v[0], v[1], v[2]);
}

Constraints::Term term(Op op, Version v) {
  Constraints::Term t;
  t.op = op;
  t.v = std::move(v);
  return t;
}

// Resolves one operator and partial version into plain comparisons.
Error desugar(std::string_view op, const Partial& p, std::vector<Constraints::Term>& out) {
  // Parts not given are 0, so lo is the lowest release a partial version covers: 1.2.0 for "1.2".
  const Version lo(p.part[0], p.part[1], p.part[2], p.pre);
  // The first version past the partial one ("1.2" → 1.3.0); none for a full version.
  std::optional<Version> hi;
  if (p.given == 1) hi = bumped(p, 0);
  if (p.given == 2) hi = bumped(p, 1);
  const bool exact = p.given == 3;
  const bool any = p.given == 0;
  // With no next version to name, no term is added and the range stays open at the top.
  const auto upTo = [&](const std::optional<Version>& h) {
    if (h) out.push_back(term(Op::kLt, *h));
  };

  if (op.empty() || op == "=") {
    if (exact) {
      out.push_back(term(Op::kEq, lo));
    } else if (!any) {
      // "1.2" becomes >= 1.2.0 and < 1.3.0. A bare wildcard adds no term at all, and a group
      // without terms admits every release.
      out.push_back(term(Op::kGe, lo));
      upTo(hi);
    }
  } else if (op == "!=") {
    if (exact) {
      out.push_back(term(Op::kNe, lo));
    } else if (any) {
      // Version() is 0.0.0, the lowest release, so this term refuses every release.
      out.push_back(term(Op::kLt, Version()));  // nothing is outside "*"
    } else {
      // "!=1.2" refuses 1.2.0 up to, but not including, 1.3.0. Terms of a group are and-ed, so
      // "below or above" has to be a single term.
      auto t = term(Op::kOutside, lo);
      if (hi)
        t.upper = *hi;
      else
        t.op = Op::kLt;  // the range reaches the top: only versions below it remain
      out.push_back(std::move(t));
    }
  } else if (op == ">") {
    if (exact) {
      out.push_back(term(Op::kGt, lo));
    } else if (any || !hi) {
      out.push_back(term(Op::kLt, Version()));  // nothing lies above "*"
    } else {
      // ">1.2" means past the whole 1.2 range: 1.2.9 fails and 1.3.0 passes.
      out.push_back(term(Op::kGe, *hi));
    }
  } else if (op == ">=" || op == "=>") {
    out.push_back(term(Op::kGe, lo));
  } else if (op == "<") {
    // A partial version counts from its lower end here, so "<1.2" refuses 1.2.0, while "<=1.2"
    // still takes 1.2.9 because it stops at 1.3.0.
    out.push_back(term(Op::kLt, lo));
  } else if (op == "<=" || op == "=<") {
    if (exact) {
      out.push_back(term(Op::kLe, lo));
    } else if (!any) {
      upTo(hi);
    }
  } else if (op == "~" || op == "~>") {
    if (!any) {
      out.push_back(term(Op::kGe, lo));
      // Tilde lets the patch move, and the minor too when only a major was given: ~1.2.3 stops at
      // 1.3.0, ~1 at 2.0.0.
      upTo(p.given == 1 ? bumped(p, 0) : bumped(p, 1));
    }
  } else if (op == "^") {
    if (!any) {
      out.push_back(term(Op::kGe, lo));
      // The first non-zero part given may not change; a partial zero
      // version keeps the part after the given ones ("^0.0" is < 0.1.0).
      int keep = 0;
      // ^1.2.3 stops at 2.0.0 (keep 0), ^0.2.3 at 0.3.0 (keep 1) and ^0.0.3 at 0.0.4 (keep 2). ^0
      // gives only a major, so keep stays 0 and it stops at 1.0.0.
      if (p.part[0] == 0 && p.given >= 2) keep = (p.part[1] == 0 && p.given == 3) ? 2 : 1;
      upTo(bumped(p, keep));
    }
  } else {
    return Errorf("{}: unknown operator {}", ErrInvalidConstraint, Quote(op));
  }
  return {};
}

// Every comparison goes by precedence, equality included, so =1.2.3 also holds for 1.2.3+build.
bool holds(const Constraints::Term& t, const Version& v) {
  switch (t.op) {
    case Op::kEq:
      return v == t.v;
    case Op::kNe:
      return v != t.v;
    case Op::kGt:
      return v > t.v;
    case Op::kGe:
      return v >= t.v;
    case Op::kLt:
      return v < t.v;
    case Op::kLe:
      return v <= t.v;
    case Op::kOutside:
      return v < t.v || v >= t.upper;
  }
  return false;
}

// Each text states the opposite of its operator, because Validate calls this only for terms that
// failed.
std::string reason(const Constraints::Term& t, const Version& v) {
  const std::string vs = v.String(), cs = t.v.String();
  switch (t.op) {
    case Op::kEq:
      return vs + " is not equal to " + cs;
    case Op::kNe:
      return vs + " is equal to " + cs;
    case Op::kGt:
      return vs + " is less than or equal to " + cs;
    case Op::kGe:
      return vs + " is less than " + cs;
    case Op::kLt:
      return vs + " is greater than or equal to " + cs;
    case Op::kLe:
      return vs + " is greater than " + cs;
    case Op::kOutside:
      return vs + " is within " + t.text;
  }
  return {};
}

// Parse gathers a whole run of these characters as the operator; desugar decides whether the run
// is a known one, so "=!" is refused there.
bool isOpChar(char c) {
  return c == '=' || c == '!' || c == '<' || c == '>' || c == '~' || c == '^';
}

}  // namespace

Version::Version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch,
                 std::string prerelease, std::string metadata)
    : major_(major),
      minor_(minor),
      patch_(patch),
      prerelease_(std::move(prerelease)),
      metadata_(std::move(metadata)) {}

// Missing parts stay 0 but empty ones are refused: "1.2" is 1.2.0, while "" and "1..2" are errors.
Result<Version> Version::Parse(std::string_view text) {
  const auto bad = [&] { return Errorf("{}: {}", ErrInvalidSemVer, Quote(text)); };
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  const Parts p = splitParts(s);
  if ((p.has_pre && !validIdentifiers(p.pre, true)) ||
      (p.has_build && !validIdentifiers(p.build, false))) {
    return bad();
  }
  const auto fields = split(p.core, '.');
  if (fields.size() > 3) return bad();
  std::uint64_t n[3] = {0, 0, 0};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto v = number(fields[i]);
    if (!v) return bad();
    n[i] = *v;
  }
  return Version(n[0], n[1], n[2], std::string(p.pre), std::string(p.build));
}

std::string Version::String() const {
  std::string s =
      std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_);
  if (!prerelease_.empty()) s += "-" + prerelease_;
  if (!metadata_.empty()) s += "+" + metadata_;
  return s;
}

std::strong_ordering Version::operator<=>(const Version& o) const {
  if (auto c = major_ <=> o.major_; c != 0) return c;
  if (auto c = minor_ <=> o.minor_; c != 0) return c;
  if (auto c = patch_ <=> o.patch_; c != 0) return c;
  return comparePrerelease(prerelease_, o.prerelease_);
}

Result<Constraints> Constraints::Parse(std::string_view text) {
  Constraints out;
  out.original_ = std::string(text);
  std::size_t start = 0;
  for (;;) {
    const auto bar = text.find("||", start);
    // On the last alternative npos serves as the length, which takes the rest of the text.
    const std::string_view alt =
        trim(text.substr(start, bar == std::string_view::npos ? bar : bar - start));
    Group group;
    for (auto piece : split(alt, ',')) {
      piece = trim(piece);
      // "a, , b" and a dangling "||" are mistakes, not wildcards; a whole
      // empty expression still means any version.
      if (piece.empty() &&
          (alt.size() > 0 || text.find_first_not_of(" \t") != std::string_view::npos)) {
        return Errorf("{}: {}", ErrInvalidConstraint, Quote(text));
      }
      // One piece may hold several comparisons separated by blanks (">= 1.2 < 2").
      std::size_t i = 0;
      while (i < piece.size()) {
        while (i < piece.size() && (piece[i] == ' ' || piece[i] == '\t')) ++i;
        const std::size_t op_start = i;
        while (i < piece.size() && isOpChar(piece[i])) ++i;
        const std::string_view op = piece.substr(op_start, i - op_start);
        while (i < piece.size() && (piece[i] == ' ' || piece[i] == '\t')) ++i;
        const std::size_t v_start = i;
        while (i < piece.size() && piece[i] != ' ' && piece[i] != '\t') ++i;
        // The version runs up to the next blank, so ">=1.2 <2" is two comparisons, but ">=1.2<2"
        // is one malformed version and is refused.
        const std::string_view ver = piece.substr(v_start, i - v_start);
        // Reached by an operator with nothing after it, such as a lone ">=".
        if (ver.empty()) return Errorf("{}: {}", ErrInvalidConstraint, Quote(text));
        auto partial = parsePartial(ver);
        if (!partial) return partial.Err();
        // One pre-release anywhere in an alternative opens that whole alternative to pre-releases;
        // the other alternatives keep their own flag.
        if (!partial->pre.empty()) group.names_prerelease = true;
        const std::size_t first = group.terms.size();
        if (auto err = desugar(op, *partial, group.terms)) return err;
        // desugar may add no term, one or two; each new one gets the text of the comparison it
        // came from.
        for (std::size_t k = first; k < group.terms.size(); ++k) {
          group.terms[k].text = std::string(op) + std::string(ver);
        }
      }
    }
    out.groups_.push_back(std::move(group));
    if (bar == std::string_view::npos) break;
    start = bar + 2;
  }
  return out;
}

bool Constraints::Check(const Version& v) const {
  return Validate(v).empty();
}

// Alternatives are tried in order, and the first without a failure wins, discarding the reasons
// gathered before it. If none does, the reasons of all of them are returned together, which is why
// Check only needs to test for an empty list.
std::vector<std::string> Constraints::Validate(const Version& v) const {
  std::vector<std::string> reasons;
  for (const auto& g : groups_) {
    std::vector<std::string> mine;
    if (!v.Prerelease().empty() && !g.names_prerelease) {
      // A pre-release refused here gets this one reason; the alternative's comparisons are not
      // evaluated.
      mine.push_back(
          v.String() +
          " is a prerelease version and the constraint is only looking for release versions");
    } else {
      for (const auto& t : g.terms) {
        if (!holds(t, v)) mine.push_back(reason(t, v));
      }
    }
    if (mine.empty()) return {};
    reasons.insert(reasons.end(), mine.begin(), mine.end());
  }
  return reasons;
}

// Reasons are separated by a blank, not a comma, and an empty list gives "[]".
std::string QuoteReasons(const std::vector<std::string>& reasons) {
  std::string out = "[";
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i) out += ' ';
    out += Quote(reasons[i]);
  }
  return out + "]";
}

}  // namespace tavri::toolkit::semver
