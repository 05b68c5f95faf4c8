# The group core.
target_sources(tavri_business PRIVATE group/core.cpp)
