# Sources of the tokens slice: target_sources(tavri_business PRIVATE ...)
