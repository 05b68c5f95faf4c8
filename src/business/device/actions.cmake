# Sources of the actions slice: target_sources(tavri_business PRIVATE ...)
