tavri_test(firmware_release_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/firmware/release_test.cpp LIBS tavri_framework)
# The manager and liaison against firmware-sim (python3 and openssl as peers).
tavri_test(firmware_liaison_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/firmware/liaison_test.cpp LIBS tavri_framework
  LABEL integration)
# The file delivery against firmware-sim, with curl as the device.
tavri_test(firmware_delivery_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/firmware/delivery_test.cpp LIBS tavri_framework
  LABEL integration)
