# The usage statistics routes over the real analytics core (PostgreSQL of scripts/services.sh).
tavri_test(analytics_api_test
  SOURCES analytics_test.cpp ${PROJECT_SOURCE_DIR}/tests/toolkit/database/fresh_database.cpp
  LIBS tavri_api
  LABEL integration)
