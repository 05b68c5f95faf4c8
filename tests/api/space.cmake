# The space handlers over the real space core (PostgreSQL of scripts/services.sh).
tavri_test(space_api_test
  SOURCES space_handlers_test.cpp ${PROJECT_SOURCE_DIR}/tests/toolkit/database/fresh_database.cpp
  LIBS tavri_api
  LABEL integration)
