# The backup manager behind the console's backup calls.
target_sources(tavri_framework PRIVATE backup/manager.cpp)
