# Device tokens: signed adoption tokens and the check of a device's call-back.
target_sources(tavri_business PRIVATE device/tokens.cpp)
target_link_libraries(tavri_business PUBLIC tavri_jwt)
