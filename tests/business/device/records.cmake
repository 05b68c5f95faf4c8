# Tests of the records slice: the record's views and helpers, password sealing,
# and the repository against PostgreSQL.
tavri_test(device_records_test SOURCES device/device_test.cpp device/password_test.cpp
  LIBS tavri_business)
tavri_test(device_repository_test
  SOURCES device/repository_test.cpp ${PROJECT_SOURCE_DIR}/tests/toolkit/database/fresh_database.cpp
  LIBS tavri_business
  LABEL integration)
