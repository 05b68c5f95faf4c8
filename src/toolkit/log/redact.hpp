#pragma once
// Masks sensitive members of structured data before it is logged.
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tavri::toolkit {

struct RedactOptions {
  std::set<std::string> extra_keys;                  // added to the default set
  std::optional<std::set<std::string>> replace_keys;  // used instead of the default set
};

// The lower-case member names whose values are masked by default.
const std::set<std::string>& DefaultRedactKeys();

// Text is parsed as a JSON object; the result is that object with the value of
// every member named in the key set (compared lower-cased and trimmed, at any
// depth, inside arrays too) replaced by "REDACTED", written with members in key
// order. Anything that is not a JSON object gives "sensitive data redacted".
std::string Redact(std::string_view text, const RedactOptions& options = {});
std::string RedactValue(const nlohmann::json& value, const RedactOptions& options = {});

}  // namespace tavri::toolkit
