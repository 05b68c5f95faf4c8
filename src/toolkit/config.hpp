#pragma once
// JSON configuration with case-insensitive dotted keys, detached section copies
// and environment overrides on the root only. There are no built-in defaults:
// an absent key reads as the empty value of its type.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/duration.hpp"
#include "toolkit/error.hpp"

namespace tavri::toolkit {

// A key holding a value of the wrong type. Configuration is read while the
// service starts, where this ends start-up with the message.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "object", "list", "text", "flag", "number", "integer" or "null".
const char* JsonTypeName(const nlohmann::json& value);

class Config {
 public:
  Config() : root_(nlohmann::json::object()) {}
  // Keys are folded to lower case on the way in.
  explicit Config(nlohmann::json root);

  // Reads a JSON file; the error texts follow the "open <path>: <reason>" form.
  static Result<Config> LoadFile(const std::string& path);
  static Result<Config> Parse(std::string_view json_text);

  // Environment overrides: once AutomaticEnv() is on, a key read from this
  // object is first looked up as PREFIX_KEY with the key upper-cased and each
  // `from` replaced by `to`. Sections returned by Sub() never carry this.
  void SetEnvPrefix(std::string prefix) { env_prefix_ = std::move(prefix); }
  void SetEnvKeyReplacer(std::string from, std::string to);
  void AutomaticEnv() { automatic_env_ = true; }
  // The environment variable consulted for `key` ("" when overrides are off).
  std::string EnvName(std::string_view key) const;

  // Detached copy of a section, or nothing when it is absent or not an object.
  std::optional<Config> Sub(std::string_view key) const;

  bool IsSet(std::string_view key) const;
  // The raw value (the override as a JSON string), or null when absent.
  nlohmann::json Get(std::string_view key) const;

  std::string GetString(std::string_view key) const;
  std::int64_t GetInt(std::string_view key) const;
  double GetFloat(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  Duration GetDuration(std::string_view key) const;
  std::vector<std::string> GetStringSlice(std::string_view key) const;

  // Lower-cased member names of this level.
  std::vector<std::string> Keys() const;
  const nlohmann::json& Json() const { return root_; }

 private:
  const nlohmann::json* find(std::string_view key) const;
  std::optional<std::string> env(std::string_view key) const;

  std::string fullKey(std::string_view key) const;

  nlohmann::json root_;
  std::string path_;  // where a section sits in the file, for error messages
  std::string env_prefix_;
  std::string replace_from_;
  std::string replace_to_;
  bool automatic_env_ = false;
};

}  // namespace tavri::toolkit
