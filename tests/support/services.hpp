#pragma once
// The PostgreSQL server and MQTT broker started by scripts/services.sh, as
// described by the env file it writes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavri::testing {

struct Services {
  std::string pg_host;
  int pg_port = 0;
  std::string pg_user;
  std::string pg_password;
  std::string pg_db;
  std::string mqtt_host;
  int mqtt_port = 0;
};

// The env file named by TAVRI_SERVICES_ENV, or the project's default one.
std::string ServicesEnvPath();
// Nothing (and the reason in *why) when the file is absent or incomplete.
std::optional<Services> LoadServices(std::string* why);

}  // namespace tavri::testing

// Skips the test, loudly, when the services are not running.
#define TAVRI_REQUIRE_SERVICES(var)                                                  \
  std::string var##_why;                                                             \
  auto var##_opt = ::tavri::testing::LoadServices(&var##_why);                       \
  if (!var##_opt) GTEST_SKIP() << "services not running (start scripts/services.sh): " \
                               << var##_why;                                          \
  const ::tavri::testing::Services& var = *var##_opt
