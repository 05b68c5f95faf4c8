target_sources(tavri_business PRIVATE space/core.cpp space/auto_bak.cpp)
