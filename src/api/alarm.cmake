# The alarm manager and talk-PA routes.
target_sources(tavri_api PRIVATE alarm_handlers.cpp stream_handlers.cpp)
