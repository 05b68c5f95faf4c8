tavri_test(semver_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/semver/semver_test.cpp LIBS tavri_toolkit)
