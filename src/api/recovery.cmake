# The recovery API.
target_sources(tavri_api PRIVATE recovery_handlers.cpp)
