# The usage statistics API.
target_sources(tavri_api PRIVATE analytics_handlers.cpp)
