/*
 * Turns configuration sections into connection and migration settings, and renders the connection
 * settings as one libpq string in which each text value passes through QuoteConnValue.
 */
#include "toolkit/database/settings.hpp"

#include <fmt/format.h>

namespace tavri::toolkit::database {
namespace {
// libpq waits without limit for an unanswered connect unless told otherwise.
constexpr int kConnectTimeoutSeconds = 5;
}  // namespace

ConnSettings ConnSettings::FromConfig(const Config& section) {
  // tls is not read from the section, so it keeps its default of false and ConnectionString writes
  // sslmode=disable.
  ConnSettings s;
  s.dialect = section.GetString("dialect");
  s.hostname = section.GetString("hostname");
  s.port = static_cast<int>(section.GetInt("port"));
  s.username = section.GetString("username");
  s.password = section.GetString("password");
  s.db = section.GetString("db");
  return s;
}

// The backslash goes in before the character it protects, so it's becomes 'it\'s'. An empty value
// becomes '', which libpq reads as an empty value rather than running on into the next key.
std::string QuoteConnValue(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::string ConnSettings::ConnectionString() const {
  return fmt::format("host={} user={} password={} dbname={} port={} sslmode={} connect_timeout={}",
                     QuoteConnValue(hostname), QuoteConnValue(username), QuoteConnValue(password),
                     QuoteConnValue(db), port, tls ? "require" : "disable", kConnectTimeoutSeconds);
}

MigrationSettings MigrationSettings::FromConfig(const Config& section) {
  return MigrationSettings{section.GetString("path"), section.GetInt("version")};
}

}  // namespace tavri::toolkit::database
