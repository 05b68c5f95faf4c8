# The device, automatic-linking and device socket handlers over the real
# device core (PostgreSQL and mosquitto of scripts/services.sh; the device
# socket's peer is python3-websockets).
tavri_test(device_api_test
  SOURCES device_handlers_test.cpp device_socket_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/toolkit/database/fresh_database.cpp
  LIBS tavri_api
  LABEL integration)
