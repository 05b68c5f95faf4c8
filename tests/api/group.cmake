# The group handlers over the real group core (PostgreSQL and mosquitto of
# scripts/services.sh).
tavri_test(group_api_test
  SOURCES group_handlers_test.cpp ${PROJECT_SOURCE_DIR}/tests/toolkit/database/fresh_database.cpp
  LIBS tavri_api
  LABEL integration)
