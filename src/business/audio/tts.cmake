# Text-to-speech through the cloud speech service (zlib for the CRC-32 file names).
target_sources(tavri_business PRIVATE audio/tts.cpp)
target_link_libraries(tavri_business PRIVATE ZLIB::ZLIB)
