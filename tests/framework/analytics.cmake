# The analytics manager against analytics-sim (a python3 program on loopback).
tavri_test(analytics_manager_test SOURCES analytics/manager_test.cpp LIBS tavri_framework)
add_dependencies(analytics_manager_test analytics-sim)
# The application's crash report on a Start fault, with PostgreSQL of scripts/services.sh.
tavri_test(analytics_crash_test
  SOURCES analytics/crash_report_test.cpp ${PROJECT_SOURCE_DIR}/tests/toolkit/database/fresh_database.cpp
  LIBS tavri_framework
  LABEL integration)
add_dependencies(analytics_crash_test analytics-sim)
if(TAVRI_FAULT_INJECTION)
  target_compile_definitions(analytics_crash_test PRIVATE TAVRI_FAULT_INJECTION)
endif()
