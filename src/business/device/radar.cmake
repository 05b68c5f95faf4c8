# Sources of the radar slice: target_sources(tavri_business PRIVATE ...)
