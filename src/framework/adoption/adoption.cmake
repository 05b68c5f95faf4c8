# Sources: target_sources(tavri_framework PRIVATE ...)
