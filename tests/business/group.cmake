# The group core against PostgreSQL and mosquitto of scripts/services.sh.
tavri_test(group_core_test
  SOURCES group/core_test.cpp ${PROJECT_SOURCE_DIR}/tests/toolkit/database/fresh_database.cpp
  LIBS tavri_business
  LABEL integration)
