target_sources(tavri_api PRIVATE space_handlers.cpp)
