# The device firmware check against PostgreSQL, mosquitto and firmware-sim.
tavri_test(firmware_check_test
  SOURCES device/firmware_check_test.cpp ${PROJECT_SOURCE_DIR}/tests/toolkit/database/fresh_database.cpp
  LIBS tavri_business
  LABEL integration)
