# The alarm audio sync against device-sim (loopback, no discovery) and the
# device core over PostgreSQL and mosquitto of scripts/services.sh.
tavri_test(alarm_agent_test
  SOURCES audio/alarm_agent_test.cpp ${PROJECT_SOURCE_DIR}/tests/toolkit/database/fresh_database.cpp
  LIBS tavri_business
  LABEL integration)
add_dependencies(alarm_agent_test device-sim)
