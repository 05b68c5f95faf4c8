# The recovery API through the real internal HTTP server and curl. The
# handlers are compiled in here so that the test links the framework only,
# not every business room behind the other API groups.
tavri_test(recovery_api_test
  SOURCES recovery_handlers_test.cpp ${PROJECT_SOURCE_DIR}/src/api/recovery_handlers.cpp
  LIBS tavri_framework)
