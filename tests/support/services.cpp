/*
 * Reads KEY=value lines from an env file into a map, checks that the required keys hold text and
 * only then fills a Services; the first missing key ends the load with its name in *why.
 */
#include "support/services.hpp"

#include <cstdlib>
#include <fstream>
#include <map>

namespace tavri::testing {

std::string ServicesEnvPath() {
  const char* p = std::getenv("TAVRI_SERVICES_ENV");
  // An empty variable counts as unset.
  return p && *p ? p : TAVRI_SERVICES_ENV_DEFAULT;
}

std::optional<Services> LoadServices(std::string* why) {
  const std::string path = ServicesEnvPath();
  std::ifstream in(path);
  if (!in) {
    *why = "no env file at " + path;
    return std::nullopt;
  }
  std::map<std::string, std::string> kv;
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos || line[0] == '#') continue;
    std::string v = line.substr(eq + 1);
    // One surrounding pair of single quotes is removed, so 'abc' becomes abc; the length check
    // leaves a lone quote as it is.
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    kv[line.substr(0, eq)] = v;
  }
  for (const char* k : {"TAVRI_PG_HOST", "TAVRI_PG_PORT", "TAVRI_PG_USER", "TAVRI_PG_PASSWORD",
                        "TAVRI_PG_DB", "TAVRI_MQTT_HOST", "TAVRI_MQTT_PORT"}) {
    // operator[] adds an empty entry for an absent key, so absent and empty are refused alike.
    if (kv[k].empty()) {
      *why = std::string(k) + " missing in " + path;
      return std::nullopt;
    }
  }
  Services s;
  s.pg_host = kv["TAVRI_PG_HOST"];
  s.pg_port = std::atoi(kv["TAVRI_PG_PORT"].c_str());
  s.pg_user = kv["TAVRI_PG_USER"];
  s.pg_password = kv["TAVRI_PG_PASSWORD"];
  s.pg_db = kv["TAVRI_PG_DB"];
  s.mqtt_host = kv["TAVRI_MQTT_HOST"];
  s.mqtt_port = std::atoi(kv["TAVRI_MQTT_PORT"].c_str());
  return s;
}

}  // namespace tavri::testing
