# Analytics reporting: traces and crash reports.
target_sources(tavri_framework PRIVATE analytics/manager.cpp)
# Test builds (Debug) can inject a fault into the application's Start with
# TAVRI_INJECT_FAULT=start, to exercise the crash report end to end.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(_tavri_fault_default ON)
else()
  set(_tavri_fault_default OFF)
endif()
option(TAVRI_FAULT_INJECTION "Compile the test-only fault injection points" ${_tavri_fault_default})
if(TAVRI_FAULT_INJECTION)
  target_compile_definitions(tavri_framework PRIVATE TAVRI_FAULT_INJECTION)
endif()
