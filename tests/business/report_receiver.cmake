# The report receiver and the group reads, against PostgreSQL and mosquitto
# of scripts/services.sh (group record conversions need neither).
tavri_test(report_receiver_test
  SOURCES device/report_receiver_test.cpp group/group_test.cpp group/repository_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/toolkit/database/fresh_database.cpp
  LIBS tavri_business
  LABEL integration)
