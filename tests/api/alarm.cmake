# The alarm manager and talk-PA routes against device-sim (loopback, no
# discovery) and the device core over PostgreSQL and mosquitto of scripts/services.sh.
tavri_test(alarm_api_test
  SOURCES alarm_api_test.cpp ${PROJECT_SOURCE_DIR}/tests/toolkit/database/fresh_database.cpp
  LIBS tavri_api
  LABEL integration)
add_dependencies(alarm_api_test device-sim)
