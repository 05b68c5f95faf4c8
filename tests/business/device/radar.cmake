tavri_test(radar_test
  SOURCES device/radar_test.cpp ${PROJECT_SOURCE_DIR}/tests/toolkit/database/fresh_database.cpp
  LIBS tavri_business
  LABEL integration)
target_compile_definitions(radar_test PRIVATE TAVRI_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")
