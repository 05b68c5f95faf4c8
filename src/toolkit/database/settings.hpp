#pragma once
// Connection and migration settings, read from the `database` and
// `migration` configuration sections.
#include <cstdint>
#include <string>

#include "toolkit/config.hpp"

namespace tavri::toolkit::database {

struct ConnSettings {
  std::string dialect;
  std::string hostname;
  int port = 0;
  std::string username;
  std::string password;
  std::string db;
  bool tls = false;  // never on in this system; kept so the string says so

  // Keys `dialect`, `hostname`, `port`, `username`, `password`, `db`.
  static ConnSettings FromConfig(const Config& section);

  // libpq key-value form. Every value is quoted and escaped, so passwords with
  // blanks, quotes, "@", ":" or "/" reach the server unchanged. It carries the
  // password: never log it.
  std::string ConnectionString() const;
};

struct MigrationSettings {
  std::string path;
  std::int64_t version = 0;

  // Keys `path` and `version`.
  static MigrationSettings FromConfig(const Config& section);
};

// Quotes one libpq connection-string value: 'value' with \ and ' escaped.
std::string QuoteConnValue(const std::string& value);

}  // namespace tavri::toolkit::database
