# Version parsing, precedence and constraints.
target_sources(tavri_toolkit PRIVATE ${CMAKE_CURRENT_LIST_DIR}/semver.cpp)
