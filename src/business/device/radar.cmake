target_sources(tavri_business PRIVATE device/radar.cpp)
