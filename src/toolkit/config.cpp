/*
 * Turns JSON text or a file into a tree with lower-cased keys and reads typed values out of it by
 * dotted path. The typed getters go through Get, which asks the environment first and the tree
 * second, then convert what came back. Absent or null gives the type's empty value, while a value
 * that can't be converted throws ConfigError through wrongType. Load problems come back as a
 * Result instead. The environment settings affect later reads, so they have to be made before the
 * first read that should see an override.
 */
#include "toolkit/config.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "toolkit/quote.hpp"

namespace tavri::toolkit {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

nlohmann::json foldKeys(const nlohmann::json& in) {
  if (in.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    // Keys that differ only in case collapse into one, and the last visited wins: the object
    // iterates in byte order, so with "Port" and "port" the value of "port" stays.
    for (const auto& [k, v] : in.items()) out[lower(k)] = foldKeys(v);
    return out;
  }
  if (in.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : in) out.push_back(foldKeys(v));
    return out;
  }
  return in;
}

// Being [[noreturn]] lets a getter end on this call without a return value after it. Callers pass
// fullKey(key), so the message shows the path from the root even for a section.
[[noreturn]] void wrongType(std::string_view key, const char* want, const nlohmann::json& have) {
  throw ConfigError(fmt::format("configuration key {}: want {}, have {} {}", Quote(key), want,
                                JsonTypeName(have), have.dump()));
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

std::optional<std::int64_t> parseInt(std::string_view s) {
  std::string t(s);
  if (t.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(t.c_str(), &end, 10);
  // The whole text must be a base-10 number: "12x" and "0x10" stop early and are refused, and a
  // value beyond 64 bits sets errno, which is why it is cleared before the call.
  if (errno != 0 || end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

const char* JsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "list";
    case nlohmann::json::value_t::string: return "text";
    case nlohmann::json::value_t::boolean: return "flag";
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer";
    default: return "null";
  }
}

Config::Config(nlohmann::json root) : root_(foldKeys(root)) {
  // Any other root becomes an empty object, so find and Keys can rely on one. Parse and LoadFile
  // reject such a document earlier and return an error.
  if (!root_.is_object()) root_ = nlohmann::json::object();
}

Result<Config> Config::Parse(std::string_view json_text) {
  nlohmann::json doc = nlohmann::json::parse(json_text, nullptr, false);
  if (doc.is_discarded()) return Error::New("invalid JSON");
  if (!doc.is_object()) return Error::New("the configuration must be a JSON object");
  return Config(std::move(doc));
}

Result<Config> Config::LoadFile(const std::string& path) {
  if (path.empty()) return Error::New("Config File \"config\" Not Found in \"[]\"");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: {}", path, std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Errorf("read {}: {}", path, std::strerror(errno));
  // nlohmann's own message names the byte where parsing stopped.
  try {
    nlohmann::json doc = nlohmann::json::parse(buf.str());
    if (!doc.is_object()) return Errorf("parse {}: the configuration must be a JSON object", path);
    return Config(std::move(doc));
  } catch (const nlohmann::json::exception& e) {
    return Errorf("parse {}: {}", path, e.what());
  }
}

void Config::SetEnvKeyReplacer(std::string from, std::string to) {
  replace_from_ = std::move(from);
  replace_to_ = std::move(to);
}

// The prefix is joined on last and used exactly as given. With prefix "APP" and "." replaced by
// "_", "db.host" becomes "DB.HOST", then "DB_HOST", then "APP_DB_HOST". The replacement works on
// upper-cased text, so a `from` holding lower-case ASCII letters finds nothing.
std::string Config::EnvName(std::string_view key) const {
  if (!automatic_env_) return {};
  std::string name;
  for (char c : key) name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (!replace_from_.empty()) {
    for (std::size_t pos = 0; (pos = name.find(replace_from_, pos)) != std::string::npos;) {
      name.replace(pos, replace_from_.size(), replace_to_);
      // Continue after the inserted text; otherwise replacing "_" by "__" would match its own
      // output forever.
      pos += replace_to_.size();
    }
  }
  return env_prefix_.empty() ? name : env_prefix_ + "_" + name;
}

std::optional<std::string> Config::env(std::string_view key) const {
  if (!automatic_env_) return std::nullopt;
  const std::string name = EnvName(key);
  const char* v = std::getenv(name.c_str());
  // An empty variable counts as unset.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Walks one object per dotted part: "db.port" looks up "db", then "port" inside it. A list or
// scalar on the way ends the search with nullptr, and a member whose own name contains a dot can't
// be reached. The pointer refers into root_, so it must not outlive it.
const nlohmann::json* Config::find(std::string_view key) const {
  const nlohmann::json* cur = &root_;
  std::string path = lower(key);
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(part);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string::npos) return cur;
    start = dot + 1;
  }
}

std::optional<Config> Config::Sub(std::string_view key) const {
  const nlohmann::json* v = find(key);
  if (!v || !v->is_object()) return std::nullopt;
  Config sub(*v);
  sub.path_ = fullKey(key);
  return sub;
}

std::string Config::fullKey(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

// A member present with the value null counts as set here, although the typed getters read it as
// absent.
bool Config::IsSet(std::string_view key) const { return env(key) || find(key) != nullptr; }

nlohmann::json Config::Get(std::string_view key) const {
  if (auto e = env(key)) return *e;
  const nlohmann::json* v = find(key);
  return v ? *v : nlohmann::json();
}

std::string Config::GetString(std::string_view key) const {
  const nlohmann::json v = Get(key);
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number() || v.is_boolean()) return v.dump();
  wrongType(fullKey(key), "text", v);
}

std::int64_t Config::GetInt(std::string_view key) const {
  const nlohmann::json v = Get(key);
  if (v.is_null()) return 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 2.0 is accepted as 2, while 2.5 falls through to wrongType. The limit sits just under 2^63
    // (about 9.22e18), beyond which the cast to int64 would be undefined.
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    if (auto i = parseInt(v.get<std::string>())) return *i;
  }
  wrongType(fullKey(key), "integer", v);
}

double Config::GetFloat(std::string_view key) const {
  const nlohmann::json v = Get(key);
  if (v.is_null()) return 0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (!s.empty() && end == s.c_str() + s.size()) return d;
  }
  wrongType(fullKey(key), "number", v);
}

bool Config::GetBool(std::string_view key) const {
  const nlohmann::json v = Get(key);
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    if (auto b = parseBool(v.get<std::string>())) return *b;
  }
  wrongType(fullKey(key), "flag", v);
}

Duration Config::GetDuration(std::string_view key) const {
  const nlohmann::json v = Get(key);
  if (v.is_null()) return Duration(0);
  // Whole numbers only: a JSON 1.5 matches no branch and throws.
  if (v.is_number_integer() || v.is_number_unsigned()) return Duration(v.get<std::int64_t>());
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    if (auto i = parseInt(s)) return Duration(*i);  // a bare number counts nanoseconds
    auto d = ParseDuration(s);
    if (d) return *d;
  }
  wrongType(fullKey(key), "duration", v);
}

std::vector<std::string> Config::GetStringSlice(std::string_view key) const {
  const nlohmann::json v = Get(key);
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (v.is_array()) {
    for (const auto& e : v) {
      if (e.is_string()) {
        out.push_back(e.get<std::string>());
      } else if (e.is_number() || e.is_boolean()) {
        out.push_back(e.dump());
      } else {
        // One bad element, such as null or a nested list, rejects the whole list rather than being
        // dropped.
        wrongType(fullKey(key), "list of texts", v);
      }
    }
    return out;
  }
  if (v.is_string()) {
    // A text (as from the environment) is split into blank-separated fields.
    std::istringstream in(v.get<std::string>());
    for (std::string f; in >> f;) out.push_back(f);
    return out;
  }
  wrongType(fullKey(key), "list of texts", v);
}

std::vector<std::string> Config::Keys() const {
  std::vector<std::string> out;
  for (const auto& [k, _] : root_.items()) out.push_back(k);
  return out;
}

}  // namespace tavri::toolkit
