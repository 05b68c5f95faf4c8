# The group API.
target_sources(tavri_api PRIVATE group_handlers.cpp)
