# The adoption state machine against PostgreSQL and mosquitto of
# scripts/services.sh; devices are a local HTTP server and in-process sockets.
tavri_test(devicestate_test
  SOURCES devicestate/manager_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/framework/adoption/peers.cpp
          ${PROJECT_SOURCE_DIR}/tests/toolkit/database/fresh_database.cpp
  LIBS tavri_business
  LABEL integration)
