# The device firmware check and upgrade.
target_sources(tavri_business PRIVATE ${CMAKE_CURRENT_LIST_DIR}/firmware_check.cpp)
