/*
 * Holds the parts of record validation and decoding that do not depend on the record's type:
 * splitting rule strings, judging one value against one rule, finding members and wording errors.
 * Templates elsewhere turn a member into a FieldValue and call checkRule for it; the failures they
 * gather come back to failuresToError as a single error. Registered rules live in one table shared
 * by all threads, written under an exclusive lock and read under a shared one.
 */
#include "toolkit/http/validate.hpp"

#include <mutex>
#include <regex>
#include <shared_mutex>
#include <sstream>

#include "toolkit/config.hpp"
#include "toolkit/http/message.hpp"

namespace tavri::toolkit::http {
namespace {

std::shared_mutex& rulesMutex() {
  static std::shared_mutex mu;
  return mu;
}
// A function-local static is built on first use, so a rule registered during static initialisation
// of another source still finds the table constructed.
std::map<std::string, std::function<bool(const FieldValue&)>>& customRules() {
  static std::map<std::string, std::function<bool(const FieldValue&)>> rules;
  return rules;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is the bytes C3 A9 and
// counts as one, so text bounds are in characters, not bytes.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The number a bound compares with: the value, or the length of a text or list.
std::optional<double> measure(const FieldValue& v) {
  switch (v.kind) {
    case FieldValue::Kind::kText: return double(runeCount(v.text));
    case FieldValue::Kind::kSigned: return double(v.i);
    case FieldValue::Kind::kUnsigned: return double(v.u);
    case FieldValue::Kind::kFloat: return v.f;
    case FieldValue::Kind::kList: return double(v.len);
    default: return std::nullopt;
  }
}

// Words are split on whitespace and numbers compared as decimal text, so 1 matches "1" but not
// "01".
bool oneOf(const FieldValue& v, const std::string& words) {
  std::istringstream in(words);
  for (std::string w; in >> w;) {
    switch (v.kind) {
      case FieldValue::Kind::kText:
        if (v.text == w) return true;
        break;
      case FieldValue::Kind::kSigned:
        if (std::to_string(v.i) == w) return true;
        break;
      case FieldValue::Kind::kUnsigned:
        if (std::to_string(v.u) == w) return true;
        break;
      default: return false;
    }
  }
  return false;
}

}  // namespace

void RegisterRule(const std::string& name, std::function<bool(const FieldValue&)> rule) {
  std::unique_lock lock(rulesMutex());
  // Registering a name again replaces the earlier rule. Built-in names are tested first in
  // checkRule, so a rule registered as "min" is not reached.
  customRules()[name] = std::move(rule);
}

namespace detail {

// Empty pieces are dropped: "required,,min=3" gives "required" and "min=3". A comma always
// separates, so no parameter can contain one.
std::vector<std::string> splitRules(const std::string& rules) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < rules.size()) {
    std::size_t comma = rules.find(',', start);
    std::string r = rules.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!r.empty()) out.push_back(r);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool isEmpty(const FieldValue& v) {
  switch (v.kind) {
    case FieldValue::Kind::kText: return v.text.empty();
    case FieldValue::Kind::kSigned: return v.i == 0;
    case FieldValue::Kind::kUnsigned: return v.u == 0;
    case FieldValue::Kind::kFloat: return v.f == 0;
    case FieldValue::Kind::kBool: return !v.b;
    case FieldValue::Kind::kList: return v.len == 0;
    default: return false;  // records are never empty
  }
}

bool checkRule(const std::string& rule, const FieldValue& v) {
  const std::size_t eq = rule.find('=');
  const std::string name = rule.substr(0, eq);
  const std::string param = eq == std::string::npos ? "" : rule.substr(eq + 1);
  if (name == "required") return !isEmpty(v);
  if (name == "uuid") {
    static const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
    return v.kind == FieldValue::Kind::kText && std::regex_match(v.text.begin(), v.text.end(), kUuid);
  }
  if (name == "min" || name == "max") {
    auto m = measure(v);
    char* end = nullptr;
    double bound = std::strtod(param.c_str(), &end);
    // A bound must be wholly numeric: "min=3x" leaves end at "x" and fails every value. Flags and
    // records have no measure and fail too.
    if (!m || param.empty() || *end) return false;
    return name == "min" ? *m >= bound : *m <= bound;
  }
  if (name == "oneof") return oneOf(v, param);
  // The shared lock is held while the rule runs, so a rule must not call RegisterRule: it would
  // wait for its own lock.
  std::shared_lock lock(rulesMutex());
  auto it = customRules().find(name);
  return it != customRules().end() && it->second(v);
}

Error decodeError(const nlohmann::json& j, const std::string& where, const char* want) {
  if (where.empty()) return Errorf("json: cannot read {} as {}", JsonTypeName(j), want);
  return Errorf("json: cannot read {} into {}: want {}", JsonTypeName(j), where, want);
}

Error failuresToError(const Failures& failures) {
  if (failures.empty()) return {};
  std::string text;
  for (const auto& f : failures) {
    if (!text.empty()) text += "\n";
    std::string ns = f.ns;
    if (!ns.empty() && ns[0] == '.') ns.erase(0, 1);
    text += "Key: '" + ns + "' Error:Field validation for '" + f.field + "' failed on the '" + f.tag + "' tag";
  }
  return Error::New(text);
}

// The returned pointer points into obj and is valid only while obj lives unchanged.
const nlohmann::json* findFold(const nlohmann::json& obj, const std::string& name) {
  auto exact = obj.find(name);
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

}  // namespace detail
}  // namespace tavri::toolkit::http
