# Audio features: the shared HTTP client component and album art.
target_sources(tavri_business PRIVATE audio/client.cpp audio/albumart.cpp)
