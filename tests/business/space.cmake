# The space repository, core and backup-schedule hand-over against PostgreSQL
# of scripts/services.sh.
tavri_test(space_core_test
  SOURCES space/core_test.cpp ${PROJECT_SOURCE_DIR}/tests/toolkit/database/fresh_database.cpp
  LIBS tavri_business
  LABEL integration)
