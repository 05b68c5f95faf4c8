target_sources(tavri_business PRIVATE devicestate/manager.cpp)
