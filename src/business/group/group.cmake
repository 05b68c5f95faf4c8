# Group records and the group tables.
target_sources(tavri_business PRIVATE group/group.cpp group/repository.cpp)
