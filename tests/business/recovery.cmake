# The backup file as bytes, and the backup fuzz target's seeds through its checks.
tavri_test(recovery_file_test
  SOURCES recovery/backup_file_test.cpp ${PROJECT_SOURCE_DIR}/fuzz/backup_fuzz_entry.cpp
  LIBS tavri_business)
target_include_directories(recovery_file_test PRIVATE ${PROJECT_SOURCE_DIR})
# The recovery service against PostgreSQL and mosquitto of scripts/services.sh;
# a device seen on the network is a local HTTP server.
tavri_test(recovery_test
  SOURCES recovery/accountant_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/framework/adoption/peers.cpp
          ${PROJECT_SOURCE_DIR}/tests/toolkit/database/fresh_database.cpp
  LIBS tavri_business
  LABEL integration)
