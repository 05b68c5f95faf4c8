# Sources of the records slice: target_sources(tavri_business PRIVATE ...)
