target_sources(tavri_business PRIVATE device/core.cpp)
