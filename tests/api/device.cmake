# Filled by its slice.
