# Tests of the radar slice.
