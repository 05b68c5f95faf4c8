# Usage statistics: folding, column texts and API forms.
tavri_test(analytics_stats_test SOURCES analytics/stats_test.cpp LIBS tavri_business)
# The statistics repository, accountant and core against PostgreSQL of scripts/services.sh.
tavri_test(analytics_accountant_test
  SOURCES analytics/accountant_test.cpp ${PROJECT_SOURCE_DIR}/tests/toolkit/database/fresh_database.cpp
  LIBS tavri_business
  LABEL integration)
tavri_test(analytics_reporter_test
  SOURCES analytics/reporter_test.cpp ${PROJECT_SOURCE_DIR}/tests/toolkit/database/fresh_database.cpp
  LIBS tavri_business
  LABEL integration)
