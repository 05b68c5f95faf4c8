target_sources(tavri_api PRIVATE device_handlers.cpp device_socket.cpp)
