# The device core against PostgreSQL and mosquitto of scripts/services.sh.
tavri_test(device_core_test
  SOURCES device/core_test.cpp ${PROJECT_SOURCE_DIR}/tests/toolkit/database/fresh_database.cpp
  LIBS tavri_business
  LABEL integration)
